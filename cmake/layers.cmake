# The library is a stack of layers. Each is one folder and one static library.

# What every layer is compiled with.
add_library(vemo_common INTERFACE)
target_include_directories(vemo_common INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(vemo_common INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vemo_common INTERFACE Boost::headers OpenSSL::SSL tsl::robin_map Threads::Threads)

# vemo_precompile(<name> <header>...): a precompiled header that vemo_use_precompiled() shares out.
function(vemo_precompile name)
    file(CONFIGURE OUTPUT ${name}.cpp CONTENT "")
    add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE vemo_common)
    target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

function(vemo_use_precompiled target name)
    if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${name})
    endif()
endfunction()

# vemo_layer(<name> <folder> [<layer it uses>...]): the target vemo_<name>, from every source in the folder.
function(vemo_layer name folder)
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    if(NOT sources)
        set(sources ${CMAKE_CURRENT_BINARY_DIR}/vemo_precompiled.cpp)
    endif()
    list(TRANSFORM ARGN PREPEND vemo_)
    add_library(vemo_${name} STATIC ${sources})
    target_link_libraries(vemo_${name} PUBLIC vemo_common ${ARGN})
    vemo_use_precompiled(vemo_${name} vemo_precompiled)
    set_property(TARGET vemo_${name} PROPERTY VEMO_FOLDER ${folder})
    set_property(GLOBAL APPEND PROPERTY VEMO_LAYERS ${name})
endfunction()
