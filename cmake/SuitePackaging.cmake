# SPDX-License-Identifier: ISC
# Tests of the ways the suite is installed: make install's script, the
# package build's test runner, the Python package as pip builds it.
if(NOT SUITE_TESTS)
  return()
endif()

function(_suite_packaging_test name file)
  add_test(NAME ${name}
           COMMAND ${SUITE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-unittest.py
                   ${CMAKE_SOURCE_DIR}/${file})
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS packaging ${ARGN}
    ENVIRONMENT "SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_BUILD_DIR=${CMAKE_BINARY_DIR};SUITE_BIN=${SUITE_BIN_DIR};LC_ALL=C")
endfunction()

_suite_packaging_test(install.tree scripts/tests/test_install_tree.py)
# Every cmake --install rewrites the build's install_manifest.txt.
set_tests_properties(install.tree PROPERTIES RESOURCE_LOCK install_manifest)
_suite_packaging_test(debian.run-tests scripts/tests/test_run_tests.py)
_suite_packaging_test(debian.package-lists scripts/tests/test_package_lists.py)

# The stubs against every module as built for each interpreter, once all
# are declared.
function(_suite_stubs_test)
  get_property(modules GLOBAL PROPERTY SUITE_PY_MODULES)
  suite_module_test(NAME kestrel.stubs FILE python/tests/test_stubs.py MODULES ${modules}
                    TIMEOUT 900)
endfunction()
cmake_language(DEFER CALL _suite_stubs_test)

# Builds the modules twice more (pip, then the build frontend), in copies;
# the plain build's run says all there is to say.
if(NOT SUITE_SANITIZE)
  _suite_packaging_test(kestrel.pip python/tests/test_pip.py)
  set_tests_properties(kestrel.pip PROPERTIES TIMEOUT 3600)
endif()
