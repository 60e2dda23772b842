# SPDX-License-Identifier: ISC
# Hardening and reproducibility flags for every build, not only the
# package's: FORTIFY, stack protector, PIE, full RELRO, and debug information
# free of the absolute source and build paths.

# CMake reads CFLAGS, CXXFLAGS and LDFLAGS by itself but not CPPFLAGS; like
# those, it is taken from the environment of the first configure.
set(SUITE_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "Preprocessor flags for every compile (initialised from CPPFLAGS)")
separate_arguments(_suite_cppflags UNIX_COMMAND "${SUITE_CPPFLAGS}")
add_compile_options(${_suite_cppflags})

# glibc's checked calls need the optimiser, and at -O0 its headers warn,
# which -Werror turns into a failed build: Debug builds (the sanitizer build)
# go without, and so do the fuzz targets, where ASan checks the same calls.
# A level that the caller chose in CPPFLAGS or the compile flags is left alone.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR SUITE_FUZZ)
  set(SUITE_FORTIFY OFF)
else()
  set(SUITE_FORTIFY ON)
  if(NOT "${SUITE_CPPFLAGS} ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()

add_compile_options(-fstack-protector-strong)

# Executables become PIE through CMAKE_POSITION_INDEPENDENT_CODE (set at the
# top) once the linker is known to take -pie (policy CMP0083, new since 3.14).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_link_options(-Wl,-z,relro,-z,now)

# The build folder is listed last so that it wins where it lies inside the
# source folder: two builds in different folders give identical binaries.
# A coverage build keeps the real paths: the map applies to the paths that
# gcov records too, and its report must find the sources from the build.
if(NOT SUITE_COVERAGE)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()
