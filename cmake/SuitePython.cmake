# SPDX-License-Identifier: ISC
# Python interpreters and extension modules.
#
# The modules are built once per interpreter: the python3 first on PATH
# ("default", into build/python/) and every other Python interpreter 3.8 or
# newer found
# on PATH, in /usr/local/bin, /usr/bin and the pyenv versions, release and
# debug builds alike (into build/python-<tag>/, the tag being X.Y, or X.Yd for
# a debug build). SUITE_PYTHONS names the interpreters instead, the first
# being the default one.
#
# Each interpreter is described by SUITE_PY_<tag>_<field>: EXE, VERSION,
# SUFFIX, INCLUDE, DEBUG, DIR, and for the install prefix, prefix, own,
# userbase, user, other, searched (see probe_python.py).

set(SUITE_PYTHONS "" CACHE STRING
    "Interpreters to build the modules for (executables, the first being the default one); empty: every Python interpreter 3.8 or newer found")
set(SUITE_PY_TAGS "")

# Runs the probe on one interpreter; sets probe_ok and probe_<field> in the
# caller, and probe_why when the interpreter cannot be used.
set(_suite_probe_fields implementation real version suffix include debug
    prefix own userbase user other searched)
function(_suite_probe_python exe)
  set(probe_ok FALSE PARENT_SCOPE)
  set(probe_why "does not run the probe" PARENT_SCOPE)
  execute_process(
    COMMAND ${exe} ${CMAKE_SOURCE_DIR}/cmake/probe_python.py
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" values "${out}")
  list(LENGTH values n)
  list(LENGTH _suite_probe_fields want)
  if(NOT n EQUAL want)
    return()
  endif()
  foreach(f IN LISTS _suite_probe_fields)
    list(POP_FRONT values ${f})
    set(probe_${f} "${${f}}" PARENT_SCOPE)
  endforeach()
  if(NOT implementation STREQUAL "cpython" OR version VERSION_LESS 3.8)
    # The modules use the C interface of the reference interpreter only.
    set(probe_why "is ${implementation} ${version}, not the Python interpreter 3.8 or newer" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS ${include}/Python.h)
    set(probe_why "has no development headers in ${include}" PARENT_SCOPE)
    return()
  endif()
  set(probe_ok TRUE PARENT_SCOPE)
endfunction()

# Records an interpreter unless its executable is recorded already. The
# default one is tagged "default"; any other X.Y, or X.Yd for a debug build,
# with -2, -3... for a second build of the same kind (a pyenv one beside the
# distribution's). With REQUIRED, one that cannot be used is an error.
function(_suite_add_python exe default required)
  _suite_probe_python(${exe})
  if(NOT probe_ok)
    if(required)
      message(FATAL_ERROR "Python ${exe} ${probe_why}")
    endif()
    if(probe_implementation STREQUAL "cpython" AND probe_version VERSION_GREATER_EQUAL 3.8)
      message(WARNING "Python ${exe} ${probe_why}: no modules are built for it")
    endif()
    return()
  endif()
  foreach(t IN LISTS SUITE_PY_TAGS)
    if(SUITE_PY_${t}_EXE STREQUAL probe_real)
      return()
    endif()
  endforeach()
  if(default)
    set(tag default)
    set(dir python)
  else()
    set(base ${probe_version})
    if(probe_debug)
      string(APPEND base d)
    endif()
    set(tag ${base})
    set(n 1)
    while(tag IN_LIST SUITE_PY_TAGS)
      math(EXPR n "${n} + 1")
      set(tag ${base}-${n})
    endwhile()
    set(dir python-${tag})
  endif()
  set(SUITE_PY_TAGS ${SUITE_PY_TAGS} ${tag} PARENT_SCOPE)
  set(SUITE_PY_${tag}_EXE ${probe_real} PARENT_SCOPE)
  set(SUITE_PY_${tag}_DIR ${CMAKE_BINARY_DIR}/${dir} PARENT_SCOPE)
  set(SUITE_PY_${tag}_VERSION ${probe_version} PARENT_SCOPE)
  set(SUITE_PY_${tag}_SUFFIX ${probe_suffix} PARENT_SCOPE)
  set(SUITE_PY_${tag}_INCLUDE ${probe_include} PARENT_SCOPE)
  set(SUITE_PY_${tag}_DEBUG ${probe_debug} PARENT_SCOPE)
  foreach(f prefix own userbase user other searched)
    set(SUITE_PY_${tag}_${f} "${probe_${f}}" PARENT_SCOPE)
  endforeach()
  message(STATUS "Python ${tag}: ${probe_real} (${probe_version}) -> ${dir}/")
endfunction()

if(SUITE_PYTHONS)
  set(_candidates ${SUITE_PYTHONS})
  list(POP_FRONT _candidates SUITE_PYTHON)
  _suite_add_python(${SUITE_PYTHON} TRUE TRUE)
  foreach(exe IN LISTS _candidates)
    _suite_add_python(${exe} FALSE TRUE)
  endforeach()
else()
  find_program(SUITE_PYTHON python3 REQUIRED)
  _suite_add_python(${SUITE_PYTHON} TRUE TRUE)
  # Every python3, python3.N, python3.Nd and python3.N-dbg in the places
  # interpreters are installed to; the probe tells what each one is.
  string(REPLACE ":" ";" _dirs "$ENV{PATH}")
  list(APPEND _dirs /usr/local/bin /usr/bin)
  foreach(root "$ENV{PYENV_ROOT}" "$ENV{HOME}/.pyenv")
    if(root)
      file(GLOB _versions LIST_DIRECTORIES TRUE ${root}/versions/*/bin)
      list(APPEND _dirs ${_versions})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(dir IN LISTS _dirs)
    if(NOT dir OR dir MATCHES "/shims$")
      continue()
    endif()
    file(GLOB _candidates ${dir}/python3*)
    foreach(exe IN LISTS _candidates)
      get_filename_component(name ${exe} NAME)
      if(name MATCHES "^python3(\\.[0-9]+)?(d|-dbg)?$" AND NOT IS_DIRECTORY ${exe})
        _suite_add_python(${exe} FALSE FALSE)
      endif()
    endforeach()
  endforeach()
endif()
set(SUITE_PYTHON ${SUITE_PY_default_EXE})

# Environment that lets an uninstrumented interpreter load sanitized modules.
set(SUITE_PY_SANITIZER_ENV "")
if(SUITE_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(SUITE_PY_SANITIZER_ENV "LD_PRELOAD=${_asan}" "ASAN_OPTIONS=detect_leaks=0")
endif()

# The package's own Python files, the version among them made from the one
# in project().
configure_file(${CMAKE_SOURCE_DIR}/python/kestrel/_version.py.in
               ${CMAKE_BINARY_DIR}/kestrel/_version.py @ONLY)
file(GLOB SUITE_PY_PACKAGE_FILES ${CMAKE_SOURCE_DIR}/python/kestrel/*.py
     ${CMAKE_SOURCE_DIR}/python/kestrel/*.pyi ${CMAKE_SOURCE_DIR}/python/kestrel/py.typed)
list(APPEND SUITE_PY_PACKAGE_FILES ${CMAKE_BINARY_DIR}/kestrel/_version.py)
# The package's metadata, so that importlib.metadata and pip know an
# installed package as they know one pip installed; its summary and the
# interpreters it needs are pyproject.toml's.
file(READ ${CMAKE_SOURCE_DIR}/pyproject.toml _pyproject)
string(REGEX MATCH "\ndescription = \"([^\"]*)\"" _found "${_pyproject}")
set(SUITE_PY_SUMMARY "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nrequires-python = \"([^\"]*)\"" _found "${_pyproject}")
set(SUITE_PY_REQUIRES "${CMAKE_MATCH_1}")
if(NOT SUITE_PY_SUMMARY OR NOT SUITE_PY_REQUIRES)
  message(FATAL_ERROR "pyproject.toml has no description or requires-python line")
endif()
set(SUITE_PY_DIST_INFO kestrel-${PROJECT_VERSION}.dist-info)
configure_file(${CMAKE_SOURCE_DIR}/python/METADATA.in
               ${CMAKE_BINARY_DIR}/${SUITE_PY_DIST_INFO}/METADATA @ONLY)

include(SuitePlatlib)
function(_suite_platlib tag prefix out)
  suite_platlib("${prefix}" "${SUITE_PY_${tag}_prefix}" "${SUITE_PY_${tag}_own}"
                "${SUITE_PY_${tag}_other}" "${SUITE_PY_${tag}_user}"
                "${SUITE_PY_${tag}_searched}" dir)
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6
                OUTPUT_VARIABLE SUITE_LIBC OUTPUT_STRIP_TRAILING_WHITESPACE)

# suite_python_module(NAME <module> SOURCES <files>... [INCLUDES <dirs>...]
#                     [DEFINITIONS <defs>...] [OPTIONS <flags>...])
# One shared object per interpreter, named with its extension suffix and
# exporting nothing but PyInit_<module>.
function(suite_python_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;INCLUDES;DEFINITIONS;OPTIONS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SUITE_PY_MODULES ${M_NAME})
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
    # part, leaving the remaining fields zero. No C++ exception can reach
    # the host when none can be thrown.
    target_compile_options(${t} PRIVATE -fvisibility=hidden -fno-exceptions -fno-rtti
                           -Wno-missing-field-initializers ${M_OPTIONS})
    # Debian's debug headers are symlinks to the release ones; g++ follows
    # them for system headers and would read the release pyconfig.h (no
    # Py_DEBUG), leaving the module's reference counting out of the totals.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -fno-canonical-system-headers)
    endif()
    target_link_options(${t} PRIVATE -Wl,--version-script=${map})
    # Debian's gcc links with --as-needed, which drops libc from a module
    # that calls only libm and the interpreter; a shared object that does not
    # name libc is an error to lintian. (-lc names a linker script, which
    # --no-as-needed does not reach.)
    target_link_libraries(${t} PRIVATE -Wl,--no-as-needed ${SUITE_LIBC} -Wl,--as-needed)
    set_target_properties(${t} PROPERTIES
      OUTPUT_NAME ${M_NAME} PREFIX "" SUFFIX ${SUITE_PY_${tag}_SUFFIX}
      LIBRARY_OUTPUT_DIRECTORY ${SUITE_PY_${tag}_DIR}
      LINK_DEPENDS ${map})
    if(SUITE_TESTS)
      if(tag STREQUAL "default")
        set(name ${M_NAME}.exports)
      else()
        set(name ${M_NAME}.exports.${tag})
      endif()
      add_test(NAME ${name}
               COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-exports
                       $<TARGET_FILE:${t}> PyInit_${M_NAME})
    endif()
  endforeach()
endfunction()

# suite_module_test(NAME <name> FILE <test.py> [MODULES <module>...]
#                   [TIMEOUT <s>] [ENVIRONMENT <v=x>...])
# Runs one unittest file under every interpreter; SUITE_MODULE_DIR tells it
# where that interpreter's modules are, SUITE_PYTHON_TAG which interpreter it
# is ("dbg" for every debug build). The modules it loads (default: NAME) must
# have been built: a missing one fails the test instead of skipping it.
function(suite_module_test)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;FILE;TIMEOUT" "MODULES;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_MODULES)
    set(T_MODULES ${T_NAME})
  endif()
  foreach(tag IN LISTS SUITE_PY_TAGS)
    if(tag STREQUAL "default")
      set(name ${T_NAME}.py)
    else()
      set(name ${T_NAME}.py${tag})
    endif()
    set(kind ${tag})
    if(SUITE_PY_${tag}_DEBUG)
      set(kind dbg)
    endif()
    set(built "")
    foreach(m IN LISTS T_MODULES)
      list(APPEND built $<TARGET_FILE:${m}.${tag}>)
    endforeach()
    add_test(NAME ${name}
             COMMAND ${SUITE_PY_${tag}_EXE} ${CMAKE_SOURCE_DIR}/scripts/run-unittest.py
                     ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
    set_tests_properties(${name} PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT} LABELS "module;python${tag}"
      REQUIRED_FILES "${built}"
      ENVIRONMENT "SUITE_MODULE_DIR=${SUITE_PY_${tag}_DIR};SUITE_PYTHON_TAG=${kind};SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_BUILD_DIR=${CMAKE_BINARY_DIR};SUITE_SANITIZE=$<BOOL:${SUITE_SANITIZE}>;LC_ALL=C;${SUITE_PY_SANITIZER_ENV};${T_ENVIRONMENT}")
  endforeach()
endfunction()

# Once every module is declared: the install rules of the package for each
# interpreter, the list the install-layout check reads (a line per
# interpreter: tag, executable, package folder under the prefix /usr or "-"
# for none, extension suffix, modules), and a skipped test that says so when
# no debug interpreter is there to run the reference-leak tests.
function(_suite_python_finish)
  get_property(modules GLOBAL PROPERTY SUITE_PY_MODULES)
  # The prefix is known only when installing, so the folder is chosen then;
  # an interpreter that would not search it is named and left out.
  set(code "include(\"${CMAKE_SOURCE_DIR}/cmake/SuitePlatlib.cmake\")
string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" _prefix \"\${CMAKE_INSTALL_PREFIX}\")
")
  foreach(tag IN LISTS SUITE_PY_TAGS)
    set(files ${SUITE_PY_PACKAGE_FILES})
    foreach(m IN LISTS modules)
      list(APPEND files "$<TARGET_FILE:${m}.${tag}>")
    endforeach()
    list(JOIN files "\" \"" files)
    string(APPEND code "
suite_platlib(\"\${_prefix}\" \"${SUITE_PY_${tag}_prefix}\" \"${SUITE_PY_${tag}_own}\"
              \"${SUITE_PY_${tag}_other}\" \"${SUITE_PY_${tag}_user}\"
              \"${SUITE_PY_${tag}_searched}\" _dir)
if(_dir)
  file(INSTALL DESTINATION \"\${_prefix}/\${_dir}/kestrel\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${files}\")
  file(INSTALL DESTINATION \"\${_prefix}/\${_dir}/${SUITE_PY_DIST_INFO}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/${SUITE_PY_DIST_INFO}/METADATA\")
else()
  message(STATUS \"Skipping Python ${SUITE_PY_${tag}_VERSION} (${SUITE_PY_${tag}_EXE}): it searches no package folder under \${_prefix}\")
endif()
")
  endforeach()
  install(CODE "${code}" COMPONENT modules)

  string(REPLACE ";" " " modules "${modules}")
  set(text "")
  set(debug FALSE)
  foreach(tag IN LISTS SUITE_PY_TAGS)
    _suite_platlib(${tag} /usr platlib)
    if(NOT platlib)
      set(platlib -)
    endif()
    string(APPEND text "${tag} ${SUITE_PY_${tag}_EXE} ${platlib} ${SUITE_PY_${tag}_SUFFIX} ${modules}\n")
    if(SUITE_PY_${tag}_DEBUG)
      set(debug TRUE)
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/python-modules.txt CONTENT "${text}")
  if(SUITE_TESTS AND NOT debug)
    message(STATUS "Python: no debug interpreter (python3-dbg); reference-leak tests are skipped")
    add_test(NAME python.dbg.missing
             COMMAND sh -c "echo 'no debug Python interpreter (python3-dbg) is installed: reference-leak tests skipped'; exit 77")
    set_tests_properties(python.dbg.missing PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
cmake_language(DEFER CALL _suite_python_finish)
