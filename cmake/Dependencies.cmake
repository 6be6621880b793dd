# Every library comes from the system (scripts/install-deps); nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(exiv2 REQUIRED)  # its version file accepts exact matches only
if(exiv2_VERSION VERSION_LESS 0.27)
  message(FATAL_ERROR "exiv2 0.27 or later is required")
endif()
find_package(CURL 7.85 REQUIRED)  # CURLOPT_PROTOCOLS_STR
# libzip's CMake package wants its command-line tools installed; pkg-config does not.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip>=1.7)
find_package(ZLIB 1.2.9 REQUIRED)  # crc32_z
find_package(pugixml 1.11 REQUIRED)
find_package(CLI11 2.1 QUIET)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(mimalloc 2 REQUIRED)

if(NOT TARGET CLI11::CLI11)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
endif()

find_package(valijson QUIET)
if(NOT TARGET valijson)
  find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
  add_library(valijson INTERFACE IMPORTED)
  target_include_directories(valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})
endif()

# Debian's cpp-httplib declares in the header and defines in a shared library
# built with TLS and compression on; those switch class layouts, so its
# pkg-config flags must come along with the header.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib>=0.11.4)
add_library(httplib INTERFACE IMPORTED)
target_link_libraries(httplib INTERFACE PkgConfig::CPP_HTTPLIB)

if(BUILD_TESTING)
  find_package(GTest 1.11 REQUIRED)
endif()
