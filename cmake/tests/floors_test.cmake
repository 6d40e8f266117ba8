# The floor checks of cmake/floors.cmake and cmake/floor_includes.cmake run
# on small trees made here: a skeleton with every module of the build (one
# stub library and one header each, with the includes and links the floor
# rules allow) and the same skeleton with one change that breaks a rule.
# The skeleton must pass both checks; each changed tree must fail the check
# it breaks, naming the file or the target that breaks it. The trees are
# configured, never built; one build directory is reused for all of them,
# so the compiler is looked at once. ctest runs it as floors_checks:
#   cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -DMODULES=base,... -DFORBIDDEN=app:x11,...
#         -DXFREE=app,... -DGENERATOR=<generator> -DMAKE_PROGRAM=<path> -DC_COMPILER=<path>
#         -P floors_test.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" modules "${MODULES}")
set(src ${WORK}/tree)
set(build ${WORK}/build)

# What the skeleton gives the modules the rules are about, beyond base: the
# modules each builds on and the libraries it links. Every other module
# builds on base alone.
set(deps_app base)
set(deps_http base)
set(deps_server base app http)
set(deps_x11 base)
set(libs_x11 X11)
set(deps_overlay base x11)
set(libs_overlay Xext)
set(deps_hotkey base x11)
set(deps_tray base x11)
set(deps_deskapp base app overlay hotkey)
foreach(m base app http server x11 overlay hotkey tray deskapp)
  if(NOT m IN_LIST modules)
    message(FATAL_ERROR "the floor test's skeleton has a part for module ${m}, which the build no longer lists")
  endif()
endforeach()

function(write_skeleton)
  file(REMOVE_RECURSE ${src})
  foreach(f cw.cmake floors.cmake floor_includes.cmake)
    file(COPY ${SOURCE}/cmake/${f} DESTINATION ${src}/cmake)
  endforeach()
  list(JOIN modules " " listed)
  file(WRITE ${src}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(floors_case LANGUAGES C)
set(CW_TESTS OFF)
set(CW_SOURCE_DIR \${CMAKE_CURRENT_SOURCE_DIR})
add_library(Threads::Threads INTERFACE IMPORTED)
include(cmake/cw.cmake)
set(CW_MODULES ${listed})
foreach(m \${CW_MODULES})
  add_subdirectory(internal/\${m})
endforeach()
include(cmake/floors.cmake)
add_subdirectory(bench)
add_subdirectory(fuzz)
")
  foreach(m ${modules})
    set(deps ${deps_${m}})
    if(NOT deps AND NOT m STREQUAL "base")
      set(deps base)
    endif()
    set(header "#pragma once\n")
    foreach(d ${deps})
      string(APPEND header "#include \"internal/${d}/${d}.h\"\n")
    endforeach()
    if(m STREQUAL "x11")
      string(APPEND header "#include <X11/Xlib.h>\n")
    endif()
    file(WRITE ${src}/internal/${m}/${m}.h "${header}")
    file(WRITE ${src}/internal/${m}/${m}.c "int cw_${m}_stub;\n")
    file(WRITE ${src}/internal/${m}/CMakeLists.txt "cw_module(${m} SOURCES ${m}.c DEPS ${deps} LIBS ${libs_${m}})\n")
  endforeach()
  # A test fixture: data that a test reads, never compiled.
  file(WRITE ${src}/internal/server/testdata/x_client.inc "#include <X11/Xlib.h>\n#include \"internal/x11/x11.h\"\n")
  file(WRITE ${src}/bench/CMakeLists.txt "# benchmarks\n")
  file(WRITE ${src}/fuzz/CMakeLists.txt "# fuzz targets\n")
endfunction()

set(wrong "")
set(count 0)

# One case: the skeleton with `text` added to `file` (none: the skeleton
# itself), through the check of `kind` (INCLUDES or LINKS). An empty
# `expect` means the check must pass; else it must fail with `expect` in
# its message.
function(floor_case name kind file text expect)
  write_skeleton()
  if(file)
    file(APPEND ${src}/${file} "${text}\n")
  endif()
  if(kind STREQUAL "INCLUDES")
    execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${src} -DMODULES=${MODULES} -DFORBIDDEN=${FORBIDDEN}
                            -DXFREE=${XFREE} -P ${src}/cmake/floor_includes.cmake
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${src} -B ${build} -G ${GENERATOR}
                            -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  # CMake wraps long messages; compare with white space runs as one space.
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  if(expect STREQUAL "")
    if(rc EQUAL 0)
      message(STATUS "${name}: passes, as it must")
      set(ok TRUE)
    else()
      message(STATUS "${name}: FAILS, but breaks no rule:\n${out}")
      set(ok FALSE)
    endif()
  else()
    string(FIND "${flat}" "${expect}" at)
    if(NOT rc EQUAL 0 AND at GREATER_EQUAL 0)
      message(STATUS "${name}: caught (${expect})")
      set(ok TRUE)
    elseif(rc EQUAL 0)
      message(STATUS "${name}: NOT CAUGHT: the check passes")
      set(ok FALSE)
    else()
      message(STATUS "${name}: fails without \"${expect}\":\n${out}")
      set(ok FALSE)
    endif()
  endif()
  math(EXPR n "${count} + 1")
  set(count ${n} PARENT_SCOPE)
  if(NOT ok)
    set(wrong ${wrong} ${name} PARENT_SCOPE)
  endif()
endfunction()

floor_case("skeleton, includes" INCLUDES "" "" "")
floor_case("skeleton, links" LINKS "" "" "")

# Where the include check had holes.
floor_case("an include in a file of another kind (.inc)" INCLUDES
           internal/server/routes.inc [=[#include "internal/x11/x11.h"]=] "internal/server/routes.inc:")
floor_case("an X client header in the server" INCLUDES
           internal/server/window.cpp [=[#include <X11/Xlib.h>]=] "internal/server/window.cpp:")
floor_case("an xcb header in the HTTP layer" INCLUDES
           internal/http/conn.cpp [=[#include <xcb/xcb.h>]=] "internal/http/conn.cpp:")
# Forms it caught already.
floor_case("a quoted include" INCLUDES
           internal/app/quoted.cpp [=[#include "internal/hotkey/hotkey.h"]=] "internal/app/quoted.cpp:")
floor_case("a bracketed include" INCLUDES
           internal/server/bracketed.cpp [=[#include <internal/tray/tray.h>]=] "internal/server/bracketed.cpp:")
floor_case("a relative include" INCLUDES
           internal/overlay/relative.cpp [=[#include "../http/http.h"]=] "internal/overlay/relative.cpp:")
floor_case("an include through a macro" INCLUDES
           internal/http/macro.h "#define CW_DESK \"internal/deskapp/deskapp.h\"\n#include CW_DESK"
           "internal/http/macro.h:")
floor_case("a module listed after the one including it" INCLUDES
           internal/wav/order.cpp [=[#include "internal/library/library.h"]=] "internal/wav/order.cpp:")

# Where the link check had a hole: a directory configured after the check.
floor_case("a link added in bench/" LINKS
           bench/CMakeLists.txt "target_link_libraries(cw_server PUBLIC cw_x11)" "cw_server links cw_x11")
# Forms it caught already.
floor_case("a plain X library name" LINKS
           internal/server/CMakeLists.txt "target_link_libraries(cw_server PRIVATE X11)" "cw_server links X11")
floor_case("a generator expression" LINKS
           internal/app/CMakeLists.txt [=[target_link_libraries(cw_app PRIVATE "$<$<CONFIG:Debug>:cw_overlay>")]=]
           "cw_app links cw_overlay")
floor_case("a link option" LINKS
           internal/http/CMakeLists.txt [=[target_link_options(cw_http PRIVATE "LINKER:-lXfixes")]=]
           "cw_http links Xfixes")

list(LENGTH wrong n)
if(n GREATER 0)
  list(JOIN wrong "; " names)
  message(FATAL_ERROR "${n} of ${count} floor cases went wrong: ${names}")
endif()
message(STATUS "all ${count} floor cases went as the rules say")
