# The floor rules of CONTRIBUTING.md ("Where things go") that the build
# checks. The order of CW_MODULES is one rule: a module builds only on the
# modules listed before it. The pairs below are the others, which the order
# alone cannot say:
# - app and the management server build on no desktop module: they reach
#   the display, the hotkeys and the tray only through what they are handed;
# - nothing under internal/x11 reads the settings.
set(CW_DESKTOP_MODULES x11 overlay hotkey tray)
set(CW_FLOOR_FORBIDDEN x11:config)
foreach(m app server)
  foreach(d ${CW_DESKTOP_MODULES} deskapp)
    list(APPEND CW_FLOOR_FORBIDDEN ${m}:${d})
  endforeach()
endforeach()

# Every target that target links, directly or through what it links.
function(cw_linked_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
    endif()
    get_target_property(kind ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(p ${props})
      get_target_property(libs ${t} ${p})
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The link side of the rule for app and the server: none of their targets
# (the libraries and their test programs) links a desktop module, deskapp
# or an X library. Checked when the build is configured.
function(cw_check_floor_links)
  set(dirs ${CW_SOURCE_DIR}/internal/app ${CW_SOURCE_DIR}/internal/server)
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(ts DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${ts})
    list(APPEND dirs ${subs})
  endwhile()
  set(desktop "")
  foreach(m ${CW_DESKTOP_MODULES} deskapp)
    list(APPEND desktop cw_${m})
  endforeach()
  foreach(t ${targets})
    cw_linked_closure(${t} linked)
    foreach(l ${linked})
      if(l IN_LIST desktop OR l MATCHES "(^|/)lib(X|xcb)[^/]*$" OR l MATCHES "^-l(X|xcb)" OR l MATCHES "^PkgConfig::CW_X")
        message(FATAL_ERROR "${t} links ${l}: app and the server build on no desktop module (CONTRIBUTING.md)")
      endif()
    endforeach()
  endforeach()
endfunction()

cw_check_floor_links()
if(CW_TESTS)
  # Lists go to the script with commas: a test's command would split them.
  string(REPLACE ";" "," modules "${CW_MODULES}")
  string(REPLACE ";" "," forbidden "${CW_FLOOR_FORBIDDEN}")
  add_test(NAME floors_includes
           COMMAND ${CMAKE_COMMAND} -DROOT=${CW_SOURCE_DIR} -DMODULES=${modules} -DFORBIDDEN=${forbidden}
                   -P ${CW_SOURCE_DIR}/cmake/floor_includes.cmake)
endif()
