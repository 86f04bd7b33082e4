# Settings shared by every Kelmora build (the main project and the fuzz project):
#   - the maker's settings (cache variables with placeholders on reserved example domains) and the
#     generated headers kelmora/build_settings.hpp that carries them into the code and
#     kelmora/version.hpp that carries the version (apart, so that a changed setting does not recompile
#     every file that names the version, nor a new version every file that uses a setting);
#   - kelmora_common, an interface target with the language level, warnings and include folders that
#     every library, program, test and benchmark links. Targets link it, never repeat it.
#
# The version has one source: project(... VERSION ...) of the top-level CMakeLists.txt. vcpkg.json
# must name the same version; configuring fails when it does not.

set(KELMORA_PROVIDER_NAME "Example Software GmbH" CACHE STRING "Provider name shown in the imprint and the About box")
set(KELMORA_PROVIDER_ADDRESS "Musterstraße 1, 12345 Musterstadt, Deutschland" CACHE STRING "Provider postal address")
set(KELMORA_SUPPORT_EMAIL "support@example.com" CACHE STRING "Support e-mail address")
set(KELMORA_WEB_HOST "kelmora.example.com" CACHE STRING "Host of the maker's web site (update check, download page)")
set(KELMORA_AZURE_SIGNING_DOMAIN "codesigning.azure.net" CACHE STRING "Domain of the Azure code-signing regional endpoints")
set(KELMORA_CENTRAL_SIGNING_ROOT "E:\\codex\\signing" CACHE STRING "Central signing folder, the default source root when it exists")
set(KELMORA_DEVELOPMENT_ROOT "E:\\codex\\signaturen" CACHE STRING "Workspace of development runs when it exists")
option(KELMORA_WERROR "Treat compiler warnings as errors" OFF)

if(NOT KELMORA_VERSION)
  message(FATAL_ERROR "KELMORA_VERSION must be set before including KelmoraCommon.cmake")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/../vcpkg.json kelmora_vcpkg_manifest)
string(JSON kelmora_vcpkg_version GET "${kelmora_vcpkg_manifest}" version-string)
if(NOT kelmora_vcpkg_version STREQUAL KELMORA_VERSION)
  message(FATAL_ERROR "vcpkg.json names version ${kelmora_vcpkg_version}, the project ${KELMORA_VERSION}")
endif()

# Values that end up inside C++ string literals: back-slashes and quotes escaped.
foreach(setting IN ITEMS KELMORA_PROVIDER_NAME KELMORA_PROVIDER_ADDRESS KELMORA_SUPPORT_EMAIL KELMORA_WEB_HOST
                         KELMORA_AZURE_SIGNING_DOMAIN KELMORA_CENTRAL_SIGNING_ROOT KELMORA_DEVELOPMENT_ROOT)
  string(REPLACE "\\" "\\\\" escaped "${${setting}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(${setting}_LITERAL "${escaped}")
endforeach()
set(KELMORA_SOURCE_DATA_DIR_LITERAL "${KELMORA_SOURCE_ROOT}/data")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/kelmora/build_settings.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${CMAKE_BINARY_DIR}/generated/kelmora/version.hpp @ONLY)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(kelmora_common INTERFACE)
target_include_directories(kelmora_common INTERFACE ${KELMORA_SOURCE_ROOT}/src ${CMAKE_BINARY_DIR}/generated)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kelmora_common INTERFACE
    -Wall -Wextra -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual>
    # GCC before 13 also reports members left out of a designated initializer, although they keep their
    # default member initializers; later versions (and clang) report only positional initializers.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-missing-field-initializers>
    $<$<BOOL:${KELMORA_WERROR}>:-Werror>)
elseif(MSVC)
  target_compile_options(kelmora_common INTERFACE /utf-8 /permissive- /Zc:__cplusplus /W4
    $<$<BOOL:${KELMORA_WERROR}>:/WX>)
endif()
