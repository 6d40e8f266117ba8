# Helpers shared by the module CMakeLists files.
#
#   cw_module(NAME SOURCES a.cpp b.cpp DEPS base wav LIBS PkgConfig::X)
#     defines the library target cw_NAME (alias cw::NAME); headers are
#     included as "internal/NAME/x.h" from the repository root.
#   cw_test(NAME [MODULE m] SOURCES a_test.cpp DEPS ... LIBS ... [LOCK resource])
#     defines NAME_test, one GoogleTest executable registered with ctest,
#     linked with cw_NAME (or cw_m, for a module's second test executable);
#     LOCK serialises tests that share a service ("services": the private
#     PulseAudio daemon and X display, which key grabs make exclusive).

function(cw_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(cw_${name} STATIC ${A_SOURCES})
  add_library(cw::${name} ALIAS cw_${name})
  target_include_directories(cw_${name} PUBLIC ${CW_SOURCE_DIR})
  foreach(d ${A_DEPS})
    target_link_libraries(cw_${name} PUBLIC cw_${d})
  endforeach()
  target_link_libraries(cw_${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

function(cw_test name)
  if(NOT CW_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LOCK;MODULE" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT A_MODULE)
    set(A_MODULE ${name})
  endif()
  add_executable(${name}_test ${A_SOURCES})
  target_link_libraries(${name}_test PRIVATE cw_${A_MODULE} GTest::gtest GTest::gtest_main GTest::gmock ${A_LIBS})
  foreach(d ${A_DEPS})
    target_link_libraries(${name}_test PRIVATE cw_${d})
  endforeach()
  target_compile_definitions(${name}_test PRIVATE CW_TESTDATA_DIR="${CW_SOURCE_DIR}/testdata"
                             CW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
