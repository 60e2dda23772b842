# SPDX-License-Identifier: ISC
# suite_platlib(PREFIX OWN-PREFIX OWN OTHER USER SEARCHED OUT): the package
# folder, relative to the install prefix PREFIX, where an interpreter finds
# what is installed there, or "" when it would find nothing there. OWN is the
# distribution's folder for an install to the interpreter's own prefix
# OWN-PREFIX (lib/python3/dist-packages on Debian), OTHER the folder of a
# local install, USER the user site's; SEARCHED lists, colon-separated, the
# folders the interpreter searches. Read by the configure and by the install
# script alike, which alone knows the prefix.
# The install script runs with no policies set; IN_LIST needs this one.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
function(suite_platlib prefix own_prefix own other user searched out)
  set(${out} "" PARENT_SCOPE)
  set(candidates ${other} ${user})
  if(prefix STREQUAL own_prefix)
    list(PREPEND candidates ${own})
  endif()
  string(REPLACE ":" ";" searched "${searched}")
  foreach(c IN LISTS candidates)
    if("${prefix}/${c}" IN_LIST searched)
      set(${out} ${c} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
cmake_policy(POP)
