# The roots that the library trusts are compiled in, so that it reads no certificate files at run time.
# None is kept in the repository: each build takes them from the machine that it runs on.

set(VEMO_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM file with the root certificates that are built into the library")
set(VEMO_EXTRA_CA "" CACHE FILEPATH
    "PEM file with a further certificate to trust, such as that of a private authority")

# Appends the base64 text of each certificate in a PEM file to a list.
function(vemo_read_certificates pem_file list_name)
    if(NOT EXISTS "${pem_file}")
        message(FATAL_ERROR "${pem_file} does not exist; run scripts/setup or see VEMO_CA_BUNDLE")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")

    file(READ "${pem_file}" pem)
    string(REGEX REPLACE "[\r\n]" "" pem "${pem}")
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=]+" found "${pem}")
    if(NOT found)
        message(FATAL_ERROR "${pem_file} holds no PEM certificate")
    endif()
    list(TRANSFORM found REPLACE "-----BEGIN CERTIFICATE-----" "")
    set(${list_name} ${${list_name}} ${found} PARENT_SCOPE)
endfunction()

# Generates the definition of builtin_root_certificates() and adds it to a target.
function(vemo_add_root_certificates target)
    set(roots "")
    vemo_read_certificates("${VEMO_CA_BUNDLE}" roots)
    if(VEMO_EXTRA_CA)
        vemo_read_certificates("${VEMO_EXTRA_CA}" roots)
    endif()
    list(REMOVE_DUPLICATES roots)
    list(SORT roots)
    list(JOIN roots "\",\n        \"" root_texts)

    set(source "${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp")
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/builtin_roots.cpp.in" "${source}" @ONLY)
    target_sources(${target} PRIVATE "${source}")
endfunction()
