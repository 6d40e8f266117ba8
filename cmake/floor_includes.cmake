# The include lines of every module against the floor rules: a module
# includes its own headers and those of the modules listed before it in
# MODULES, never a module that FORBIDDEN pairs with it ("app:x11": app
# never includes x11), and, where XFREE lists it, no X client header
# (X11/..., xcb/...). Every line that breaks a rule is listed, and the
# script fails. ctest runs it as floors_includes, with the lists
# comma-separated:
#   cmake -DROOT=<source dir> -DMODULES=base,draw,... -DFORBIDDEN=app:x11,... -DXFREE=app,...
#         -P floor_includes.cmake
#
# Every file of a module is read, whatever its name ends in, except the
# test fixtures: what lies under a directory named testdata (data a test
# reads) or node_modules (the packages the page tests install).
#
# An include is followed to the file the compiler would read, not judged
# by its spelling: a quoted name from the including file's directory
# first, then, as a bracketed one, from the source root (the one include
# directory of every module), with symbolic links resolved. So
# <internal/x11/...>, "../x11/..." and "../../internal/x11/..." of any
# depth, "./" and "//" in a name and absolute paths all reach the module
# they name. The quoted or bracketed text of a #define is followed alike,
# for an include that names a macro. A name that reaches a file of the
# source tree outside the modules (cmd/, bench/, ...) breaks the rules
# too; names that reach nothing in the tree (system headers, generated
# files) count only where they lie under internal/ as written.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" MODULES "${MODULES}")
string(REPLACE "," ";" FORBIDDEN "${FORBIDDEN}")
string(REPLACE "," ";" XFREE "${XFREE}")
file(REAL_PATH "${ROOT}" root)

# Where the include of `name` (kind " or <) from file `from` leads: out is
# the path relative to the source root that it reaches, or "" when it
# reaches nothing of the tree.
function(cw_include_reaches from kind name out)
  cmake_path(GET from PARENT_PATH dir)
  file(REAL_PATH "${dir}" dir)
  set(tries "")
  if(IS_ABSOLUTE "${name}")
    list(APPEND tries "${name}")
  else()
    if(kind STREQUAL "\"")
      list(APPEND tries "${dir}/${name}")
    endif()
    list(APPEND tries "${root}/${name}")
  endif()
  foreach(t ${tries})
    if(EXISTS "${t}")
      file(REAL_PATH "${t}" real)
      cmake_path(IS_PREFIX root "${real}" NORMALIZE inside)
      if(inside)
        file(RELATIVE_PATH rel "${root}" "${real}")
        set(${out} "${rel}" PARENT_SCOPE)
      else()
        set(${out} "" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  foreach(t ${tries})
    cmake_path(NORMAL_PATH t OUTPUT_VARIABLE lexical)
    cmake_path(IS_PREFIX root "${lexical}" inside)
    if(inside)
      file(RELATIVE_PATH rel "${root}" "${lexical}")
      if(rel MATCHES "^internal/[^/]+/")
        set(${out} "${rel}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(broken "")
set(below "")
foreach(m ${MODULES})
  list(APPEND below ${m})
  set(never "")
  foreach(pair ${FORBIDDEN})
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 who)
    list(GET parts 1 what)
    if(who STREQUAL m)
      list(APPEND never ${what})
    endif()
  endforeach()
  file(GLOB_RECURSE files ${ROOT}/internal/${m}/*)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${ROOT} ${f})
    if(rel MATCHES "/(testdata|node_modules)/")
      continue()
    endif()
    file(STRINGS ${f} lines
         REGEX "^[ \t]*#[ \t]*(include(_next)?[ \t]*[\"<]|define[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+[\"<])")
    foreach(line ${lines})
      if(NOT line MATCHES "([\"<])([^\">]*)[\">]")
        continue()
      endif()
      set(kind "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      # An X client header is one wherever it is found (system include
      # directories, a copy in the tree, an absolute path).
      if(m IN_LIST XFREE AND name MATCHES "(^|/)(X11|xcb)/.*\\.h$")
        list(APPEND broken "${rel}: ${line} (an X client header: ${m} builds on no desktop module)")
        continue()
      endif()
      cw_include_reaches(${f} "${kind}" "${name}" reached)
      if(reached STREQUAL "")
        continue()
      endif()
      if(NOT reached MATCHES "^internal/([^/]+)/")
        list(APPEND broken "${rel}: ${line} (reaches ${reached}, outside the modules)")
        continue()
      endif()
      set(dep ${CMAKE_MATCH_1})
      if(NOT dep IN_LIST MODULES)
        list(APPEND broken "${rel}: ${line} (reaches ${reached}: no such module)")
      elseif(NOT dep IN_LIST below)
        list(APPEND broken "${rel}: ${line} (reaches ${reached}: ${dep} is listed after ${m})")
      elseif(dep IN_LIST never)
        list(APPEND broken "${rel}: ${line} (reaches ${reached}: ${m} never builds on ${dep})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "include lines against the floor rules of CONTRIBUTING.md:\n  ${text}")
endif()
list(LENGTH MODULES n)
message(STATUS "the include lines of ${n} modules keep the floor rules")
