# SPDX-License-Identifier: ISC
# Programs, their man pages, unit tests, black-box tests and fuzz targets.

set(SUITE_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
if(SUITE_FUZZ)
  add_custom_target(fuzzers)
  # The targets that scripts/fuzz runs, one per line; suite_fuzz adds them.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
endif()

# suite_program(NAME <program> SOURCES <files>... [LIBRARIES <libs>...]
#               [DEFINITIONS <defs>...] [MANPAGE <file.N>] [TRANSLATED])
# Builds build/bin/<program>. Programs whose man page is in section 8 install
# into sbin, the others into bin. TRANSLATED programs get the catalogue
# directory compiled in as LOCALEDIR, and a second copy in build/locale-test/
# that reads the build tree's catalogues, for the translation tests.
function(suite_program)
  cmake_parse_arguments(P "TRANSLATED" "NAME;MANPAGE" "SOURCES;LIBRARIES;DEFINITIONS" ${ARGN})
  set(dest ${CMAKE_INSTALL_BINDIR})
  if(P_MANPAGE MATCHES "\\.8$")
    set(dest ${CMAKE_INSTALL_SBINDIR})
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBRARIES})
  # Only the libraries a program uses, also where the compiler driver does
  # not ask for that (sanitizer builds): the C++ runtime, above all.
  target_link_options(${P_NAME} PRIVATE LINKER:--as-needed)
  target_compile_definitions(${P_NAME} PRIVATE ${P_DEFINITIONS} VERSION="${PROJECT_VERSION}"
    BUG_ADDRESS="${SUITE_BUG_ADDRESS}" HOME_PAGE="${SUITE_HOME_PAGE}")
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SUITE_BIN_DIR})
  install(TARGETS ${P_NAME} RUNTIME DESTINATION ${dest} COMPONENT programs)
  if(P_TRANSLATED)
    target_compile_definitions(${P_NAME} PRIVATE LOCALEDIR="${SUITE_LOCALEDIR}")
    if(SUITE_TESTS)
      set(copy ${P_NAME}.locale-test)
      add_executable(${copy} ${P_SOURCES})
      target_link_libraries(${copy} PRIVATE ${P_LIBRARIES})
      target_compile_definitions(${copy} PRIVATE ${P_DEFINITIONS} VERSION="${PROJECT_VERSION}"
        BUG_ADDRESS="${SUITE_BUG_ADDRESS}" HOME_PAGE="${SUITE_HOME_PAGE}"
        LOCALEDIR="${CMAKE_BINARY_DIR}/locale")
      set_target_properties(${copy} PROPERTIES OUTPUT_NAME ${P_NAME}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/locale-test/bin)
    endif()
  endif()
  if(P_MANPAGE)
    suite_man_page(${P_MANPAGE})
  endif()
endfunction()

# suite_man_page(<file.N>): fills in the version, the configured bug address
# and home page, installs the page and checks that it renders without a
# single warning.
function(suite_man_page file)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${name})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${file} ${page} @ONLY)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT manpages)
  if(SUITE_TESTS)
    add_test(NAME ${name}.manpage
             COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-manpage ${page})
  endif()
endfunction()

# suite_program_test(NAME <name> FILE <test.py> [TIMEOUT <s>] [ENVIRONMENT <v=x>...]
#                    [RESOURCE_LOCK <names>...])
# Black-box tests of the built programs, run by the default python3 in the C
# locale. SUITE_BIN points at build/bin.
function(suite_program_test)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;FILE;TIMEOUT" "ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(asan "")
  if(SUITE_SANITIZE)
    set(asan "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99"
             "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${SUITE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-unittest.py
                   ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
  set_tests_properties(${T_NAME} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT} LABELS program
    ENVIRONMENT "SUITE_BIN=${SUITE_BIN_DIR};SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_BUILD_DIR=${CMAKE_BINARY_DIR};SUITE_SANITIZE=$<BOOL:${SUITE_SANITIZE}>;LC_ALL=C;LANGUAGE=;${asan};${T_ENVIRONMENT}")
  # Administration tools (mke2fs, debugfs) live in the system folders, which
  # a plain user's PATH often leaves out.
  set_property(TEST ${T_NAME} PROPERTY ENVIRONMENT_MODIFICATION
    PATH=path_list_append:/usr/local/sbin PATH=path_list_append:/usr/sbin
    PATH=path_list_append:/sbin)
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# suite_gtest(NAME <binary> SOURCES <files>... [LIBRARIES <libs>...])
# A GoogleTest binary in build/tests/; every case is registered with ctest.
function(suite_gtest)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(G "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${G_NAME} ${G_SOURCES})
  target_link_libraries(${G_NAME} PRIVATE ${G_LIBRARIES} GTest::gtest_main)
  set_target_properties(${G_NAME} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${G_NAME} TEST_PREFIX "${G_NAME}." DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS unit)
endfunction()

# suite_fuzz(NAME <target> SOURCES <files>... [LIBRARIES <libs>...] [CORPUS <dir>])
# A libFuzzer target in build-fuzz/fuzz/, built only with SUITE_FUZZ (clang);
# `make fuzz` runs each for a bounded time from its seed corpus.
function(suite_fuzz)
  if(NOT SUITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBRARIES})
  set_target_properties(${F_NAME} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${F_NAME})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${F_NAME}\n")
  set(seeds ${CMAKE_BINARY_DIR}/fuzz-seeds/${F_NAME})
  file(MAKE_DIRECTORY ${seeds})
  if(F_CORPUS)
    file(GLOB files ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}/*)
    if(files)
      file(COPY ${files} DESTINATION ${seeds})
    endif()
  endif()
endfunction()
