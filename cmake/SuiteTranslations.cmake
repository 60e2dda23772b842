# SPDX-License-Identifier: ISC
# Message catalogues.
#
# suite_translations(DOMAIN <domain> PO_DIR <dir> SOURCES <files>...)
# Compiles <dir>/<lang>.po into build/locale/<lang>/LC_MESSAGES/<domain>.mo,
# installs them under SUITE_LOCALEDIR, adds the target <domain>-pot that
# re-extracts <dir>/<domain>.pot from the sources, and a test that the
# template is current and every translation complete.

find_program(SUITE_MSGFMT msgfmt REQUIRED)
find_program(SUITE_XGETTEXT xgettext REQUIRED)

function(suite_translations)
  cmake_parse_arguments(T "" "DOMAIN;PO_DIR" "SOURCES" ${ARGN})
  set(podir ${CMAKE_CURRENT_SOURCE_DIR}/${T_PO_DIR})
  file(GLOB pofiles ${podir}/*.po)
  set(outputs "")
  foreach(po IN LISTS pofiles)
    get_filename_component(lang ${po} NAME_WE)
    set(dir ${CMAKE_BINARY_DIR}/locale/${lang}/LC_MESSAGES)
    set(mo ${dir}/${T_DOMAIN}.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${SUITE_MSGFMT} --check -o ${mo} ${po}
      DEPENDS ${po} VERBATIM)
    list(APPEND outputs ${mo})
    install(FILES ${mo} DESTINATION ${SUITE_LOCALEDIR}/${lang}/LC_MESSAGES
            COMPONENT translations)
  endforeach()
  add_custom_target(${T_DOMAIN}-catalogues ALL DEPENDS ${outputs})

  # Paths stay relative to the deliverable's folder, as the template shows them.
  set(sources ${T_SOURCES})
  set(xgettext_args --language=C++ --keyword=_ --keyword=N_ --from-code=UTF-8
      --add-comments=TRANSLATORS: --package-name=kestrel
      --package-version=${PROJECT_VERSION}
      --msgid-bugs-address=${SUITE_BUG_ADDRESS} --sort-by-file)
  add_custom_target(${T_DOMAIN}-pot
    COMMAND ${SUITE_XGETTEXT} ${xgettext_args} -o ${podir}/${T_DOMAIN}.pot ${sources}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} VERBATIM)
  if(SUITE_TESTS)
    add_test(NAME ${T_DOMAIN}.catalogue
      COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-catalogue
              ${podir} ${T_DOMAIN} ${xgettext_args} -- ${sources}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()
