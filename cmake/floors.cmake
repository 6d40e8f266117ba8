# The floor rules of CONTRIBUTING.md ("Where things go") that the build
# checks. The order of CW_MODULES is one rule: a module builds only on the
# modules listed before it. The pairs below are the others, which the order
# alone cannot say:
# - app, the HTTP layer and the management server build on no desktop
#   module (nor on deskapp): they reach the display, the hotkeys and the
#   tray only through what they are handed;
# - the desktop modules build on none of app, the HTTP layer and the
#   server, although those are listed before them;
# - nothing under internal/x11 reads the settings.
set(CW_DESKTOP_MODULES x11 overlay hotkey tray)
set(CW_DESKTOP_FREE app http server)
set(CW_FLOOR_FORBIDDEN x11:config)
foreach(m ${CW_DESKTOP_FREE})
  foreach(d ${CW_DESKTOP_MODULES} deskapp)
    list(APPEND CW_FLOOR_FORBIDDEN ${m}:${d})
  endforeach()
endforeach()
foreach(d ${CW_DESKTOP_MODULES})
  foreach(m ${CW_DESKTOP_FREE})
    list(APPEND CW_FLOOR_FORBIDDEN ${d}:${m})
  endforeach()
endforeach()

# The words of one link item or option that may name a library: the item
# itself and, inside generator expressions ($<LINK_ONLY:...>,
# $<$<CONFIG:Debug>:X11>, $<TARGET_NAME:...>) and option lists
# ("LINKER:-lX11", "SHELL:-lX11 -lXext", "-Wl,-lX11"), every part between
# their separators. A target name keeps its "::".
function(cw_link_words item out)
  string(REPLACE "::" "@@" t "${item}")
  string(REGEX REPLACE "[$<>:, \t=]+" ";" t "${t}")
  string(REPLACE "@@" "::" t "${t}")
  list(REMOVE_ITEM t "")
  set(${out} "${item}" ${t} PARENT_SCOPE)
endfunction()

# The library a link word names: the word itself for a target; else the
# name without "-l" or "-l:", directory, "lib" and suffix, so that X11,
# -lX11, libX11.so.6 and /usr/lib/x86_64-linux-gnu/libX11.so all give X11
# and a path to libcw_x11.a gives cw_x11.
function(cw_link_name word out)
  if(TARGET "${word}")
    set(${out} "${word}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "^-l:?" "" n "${word}")
  if(n MATCHES "/")
    get_filename_component(n "${n}" NAME)
  endif()
  if(n MATCHES "^lib(.+)\\.(so|a)(\\.[0-9.]+)?$")
    set(n "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${n}" PARENT_SCOPE)
endfunction()

# Whether a library name is one of the X client libraries (libX11,
# libXext, libXfixes, libXrandr, ..., libxcb and its parts), in any
# spelling cw_link_name leaves, FindX11's X11::... targets included.
function(cw_is_x_library name out)
  if(name MATCHES "^(X11(-xcb)?|X[a-z][A-Za-z0-9]*|xcb([-_][A-Za-z0-9_-]*)?|X11::.*)$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# What target links, directly or through what it links: the name of every
# library reached (cw_link_name), targets followed through their link
# libraries and link options, their interface ones included.
function(cw_linked_closure target out)
  set(seen "")
  set(names "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    cw_link_name("${t}" name)
    list(APPEND names "${name}")
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
    endif()
    get_target_property(kind ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES INTERFACE_LINK_OPTIONS)
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES LINK_OPTIONS)
    endif()
    foreach(p ${props})
      get_target_property(items ${t} ${p})
      if(NOT items)
        continue()
      endif()
      foreach(item ${items})
        cw_link_words("${item}" words)
        list(APPEND todo ${words})
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every target defined in the module's directory and below it (the library,
# its test programs and helpers).
function(cw_module_targets m out)
  set(dirs ${CW_SOURCE_DIR}/internal/${m})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(ts DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${ts})
    list(APPEND dirs ${subs})
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The link side of the pairs, and of the X libraries for the floors that
# build on no desktop module: checked for every target of those modules
# when the build is configured.
function(cw_check_floor_links)
  set(who "")
  foreach(pair ${CW_FLOOR_FORBIDDEN})
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 m)
    list(APPEND who ${m})
  endforeach()
  list(REMOVE_DUPLICATES who)
  foreach(m ${who})
    set(never "")
    foreach(pair ${CW_FLOOR_FORBIDDEN})
      string(REPLACE ":" ";" parts "${pair}")
      list(GET parts 0 a)
      list(GET parts 1 b)
      if(a STREQUAL m)
        list(APPEND never cw_${b})
      endif()
    endforeach()
    cw_module_targets(${m} targets)
    foreach(t ${targets})
      cw_linked_closure(${t} linked)
      foreach(l ${linked})
        if(l IN_LIST never)
          message(FATAL_ERROR "${t} links ${l}: ${m} never builds on it (CONTRIBUTING.md)")
        endif()
        if(m IN_LIST CW_DESKTOP_FREE)
          cw_is_x_library("${l}" x)
          if(x)
            message(FATAL_ERROR "${t} links ${l}, an X library: ${m} builds on no desktop module (CONTRIBUTING.md)")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# Once every directory is configured: a link added to a module's target
# from bench/ or fuzz/ counts as one made in the module's own directory.
cmake_language(DEFER CALL cw_check_floor_links)
if(CW_TESTS)
  # Lists go to the scripts with commas: a test's command would split them.
  string(REPLACE ";" "," modules "${CW_MODULES}")
  string(REPLACE ";" "," forbidden "${CW_FLOOR_FORBIDDEN}")
  string(REPLACE ";" "," xfree "${CW_DESKTOP_FREE}")
  set(lists -DMODULES=${modules} -DFORBIDDEN=${forbidden} -DXFREE=${xfree})
  add_test(NAME floors_includes
           COMMAND ${CMAKE_COMMAND} -DROOT=${CW_SOURCE_DIR} ${lists} -P ${CW_SOURCE_DIR}/cmake/floor_includes.cmake)
  # Both checks on small trees that break one rule each (cmake/tests/).
  add_test(NAME floors_checks
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${CW_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/floors_checks ${lists}
                   -DGENERATOR=${CMAKE_GENERATOR} -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DC_COMPILER=${CMAKE_C_COMPILER}
                   -P ${CW_SOURCE_DIR}/cmake/tests/floors_test.cmake)
endif()
