# SPDX-License-Identifier: ISC
# Python interpreters and extension modules.
#
# The modules are built once per interpreter found on the machine: the python3
# first on PATH ("default", into build/python/), every other Python 3.8 to 3.13
# (into build/python-X.Y/) and a debug interpreter (into build/python-dbg/).
# Each interpreter is described by SUITE_PY_<tag>_{EXE,VERSION,SUFFIX,INCLUDE,DIR,INSTALL}.

set(SUITE_PY_VERSIONS 3.8 3.9 3.10 3.11 3.12 3.13)
set(SUITE_PY_TAGS "")

# Runs the probe on one interpreter; sets probe_ok and probe_<field> in the caller.
function(_suite_probe_python exe)
  set(probe_ok FALSE PARENT_SCOPE)
  execute_process(
    COMMAND ${exe} ${CMAKE_SOURCE_DIR}/cmake/probe_python.py
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" fields "${out}")
  list(LENGTH fields n)
  if(NOT n EQUAL 6)
    return()
  endif()
  list(GET fields 0 real)
  list(GET fields 1 version)
  list(GET fields 2 suffix)
  list(GET fields 3 include)
  list(GET fields 4 debug)
  list(GET fields 5 install)
  if(NOT EXISTS ${include}/Python.h)
    message(STATUS "Python ${exe}: no development headers in ${include}, not used")
    return()
  endif()
  set(probe_ok TRUE PARENT_SCOPE)
  foreach(f real version suffix include debug install)
    set(probe_${f} "${${f}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Records an interpreter under a tag unless the tag or the executable is taken.
macro(_suite_add_python tag exe dir)
  _suite_probe_python(${exe})
  set(_taken FALSE)
  if(probe_ok)
    foreach(t IN LISTS SUITE_PY_TAGS)
      if(t STREQUAL "${tag}" OR SUITE_PY_${t}_EXE STREQUAL probe_real)
        set(_taken TRUE)
      endif()
    endforeach()
  endif()
  if(probe_ok AND NOT _taken)
    list(APPEND SUITE_PY_TAGS ${tag})
    set(SUITE_PY_${tag}_EXE ${probe_real})
    set(SUITE_PY_${tag}_VERSION ${probe_version})
    set(SUITE_PY_${tag}_SUFFIX ${probe_suffix})
    set(SUITE_PY_${tag}_INCLUDE ${probe_include})
    set(SUITE_PY_${tag}_DEBUG ${probe_debug})
    set(SUITE_PY_${tag}_INSTALL ${probe_install})
    set(SUITE_PY_${tag}_DIR ${CMAKE_BINARY_DIR}/${dir})
    message(STATUS "Python ${tag}: ${probe_real} (${probe_version}) -> ${dir}/")
  endif()
endmacro()

find_program(SUITE_PYTHON python3 REQUIRED)
_suite_add_python(default ${SUITE_PYTHON} python)
if(NOT SUITE_PY_TAGS)
  message(FATAL_ERROR "python3 (${SUITE_PYTHON}) has no development headers")
endif()
set(SUITE_PYTHON ${SUITE_PY_default_EXE})

set(_pyenv_root "$ENV{PYENV_ROOT}")
if(NOT _pyenv_root)
  set(_pyenv_root "$ENV{HOME}/.pyenv")
endif()
foreach(v IN LISTS SUITE_PY_VERSIONS)
  file(GLOB _candidates
    ${_pyenv_root}/versions/${v}.*/bin/python${v}
    /usr/local/bin/python${v} /usr/bin/python${v})
  foreach(exe IN LISTS _candidates)
    _suite_add_python(${v} ${exe} python-${v})
  endforeach()
endforeach()
file(GLOB _dbg_candidates /usr/bin/python3.*-dbg /usr/local/bin/python3.*-dbg)
foreach(exe IN LISTS _dbg_candidates)
  _suite_add_python(dbg ${exe} python-dbg)
endforeach()

# Environment that lets an uninstrumented interpreter load sanitized modules.
set(SUITE_PY_SANITIZER_ENV "")
if(SUITE_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(SUITE_PY_SANITIZER_ENV "LD_PRELOAD=${_asan}" "ASAN_OPTIONS=detect_leaks=0")
endif()

# suite_python_module(NAME <module> SOURCES <files>... [INCLUDES <dirs>...]
#                     [DEFINITIONS <defs>...] [OPTIONS <flags>...])
# One shared object per interpreter, named with its extension suffix and
# exporting nothing but PyInit_<module>.
function(suite_python_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;INCLUDES;DEFINITIONS;OPTIONS" ${ARGN})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}.map)
  # Rewritten only when it changes: the modules relink whenever it is newer.
  set(script "{\n  global: PyInit_${M_NAME};\n  local: *;\n};\n")
  set(old "")
  if(EXISTS ${map})
    file(READ ${map} old)
  endif()
  if(NOT old STREQUAL script)
    file(WRITE ${map} "${script}")
  endif()
  foreach(tag IN LISTS SUITE_PY_TAGS)
    set(t ${M_NAME}.${tag})
    add_library(${t} MODULE ${M_SOURCES})
    target_include_directories(${t} SYSTEM PRIVATE ${SUITE_PY_${tag}_INCLUDE})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/modules ${M_INCLUDES})
    target_compile_definitions(${t} PRIVATE PY_SSIZE_T_CLEAN ${M_DEFINITIONS})
    # The host's records (type objects, parsers) are made to be filled in
    # part, leaving the remaining fields zero.
    target_compile_options(${t} PRIVATE -fvisibility=hidden
                           -Wno-missing-field-initializers ${M_OPTIONS})
    # Debian's debug headers are symlinks to the release ones; g++ follows
    # them for system headers and would read the release pyconfig.h (no
    # Py_DEBUG), leaving the module's reference counting out of the totals.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -fno-canonical-system-headers)
    endif()
    target_link_options(${t} PRIVATE -Wl,--version-script=${map})
    set_target_properties(${t} PROPERTIES
      OUTPUT_NAME ${M_NAME} PREFIX "" SUFFIX ${SUITE_PY_${tag}_SUFFIX}
      LIBRARY_OUTPUT_DIRECTORY ${SUITE_PY_${tag}_DIR}
      LINK_DEPENDS ${map})
  endforeach()
  install(TARGETS ${M_NAME}.default
          LIBRARY DESTINATION ${SUITE_PY_default_INSTALL} COMPONENT modules)
  if(SUITE_TESTS)
    add_test(NAME ${M_NAME}.exports
             COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-exports
                     $<TARGET_FILE:${M_NAME}.default> PyInit_${M_NAME})
  endif()
endfunction()

# suite_module_test(NAME <name> FILE <test.py> [TIMEOUT <s>] [ENVIRONMENT <v=x>...])
# Runs one unittest file under every interpreter; SUITE_MODULE_DIR tells it
# where that interpreter's modules are.
function(suite_module_test)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;FILE;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  foreach(tag IN LISTS SUITE_PY_TAGS)
    if(tag STREQUAL "default")
      set(name ${T_NAME}.py)
    else()
      set(name ${T_NAME}.py${tag})
    endif()
    add_test(NAME ${name}
             COMMAND ${SUITE_PY_${tag}_EXE} ${CMAKE_SOURCE_DIR}/scripts/run-unittest.py
                     ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
    set_tests_properties(${name} PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT} LABELS "module;python${tag}"
      ENVIRONMENT "SUITE_MODULE_DIR=${SUITE_PY_${tag}_DIR};SUITE_PYTHON_TAG=${tag};SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_BUILD_DIR=${CMAKE_BINARY_DIR};SUITE_SANITIZE=$<BOOL:${SUITE_SANITIZE}>;LC_ALL=C;${SUITE_PY_SANITIZER_ENV};${T_ENVIRONMENT}")
  endforeach()
endfunction()

# An interpreter version that is not on this machine shows up in ctest as a
# skipped test that names it.
function(suite_python_report_missing)
  if(NOT SUITE_TESTS)
    return()
  endif()
  foreach(v IN LISTS SUITE_PY_VERSIONS ITEMS dbg)
    set(found FALSE)
    foreach(tag IN LISTS SUITE_PY_TAGS)
      if(tag STREQUAL v OR SUITE_PY_${tag}_VERSION STREQUAL v)
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      if(v STREQUAL "dbg")
        set(what "a debug Python interpreter (python3.X-dbg)")
      else()
        set(what "Python ${v}")
      endif()
      message(STATUS "Python ${v}: not found; module tests for it are skipped")
      add_test(NAME python${v}.missing
               COMMAND sh -c "echo '${what} is not installed here: module tests skipped for it'; exit 77")
      set_tests_properties(python${v}.missing PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endfunction()
