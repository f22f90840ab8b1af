# What `cmake --install` gives: the library, its header, and the files by which pkg-config and CMake find them.

include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vemo)
install(TARGETS vemo EXPORT vemo INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vemo.h TYPE INCLUDE)
install(EXPORT vemo NAMESPACE vemo:: FILE vemo-config.cmake DESTINATION ${package_dir})
write_basic_package_version_file(vemo-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vemo-config-version.cmake DESTINATION ${package_dir})

# The paths in vemo.pc are relative to the file itself, so that they hold under any --prefix.
file(RELATIVE_PATH include_from_pc ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(cmake/vemo.pc.in vemo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vemo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
