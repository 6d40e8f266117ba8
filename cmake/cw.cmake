# Helpers shared by the module CMakeLists files.
#
#   cw_module(NAME SOURCES a.cpp b.cpp DEPS base wav LIBS PkgConfig::X)
#     defines the library target cw_NAME (alias cw::NAME); headers are
#     included as "internal/NAME/x.h" from the repository root.
#   cw_test(NAME SOURCES a_test.cpp DEPS ... LIBS ... [LOCK resource] [TARGET t] [AUDIO])
#     defines NAME_test (or t), one GoogleTest executable registered with
#     ctest and linked to cw_NAME and cw_testing (the helpers of
#     internal/base/testing.h); LOCK serialises tests that share a service
#     ("services": the private sound server and X display, which key
#     grabs make exclusive). AUDIO labels its tests "audio": they meet the
#     private sound server, and scripts/test.sh runs them once more against
#     its other one (ctest -L audio) where it runs two.
#
# Test sources are compiled without optimisation, with line tables only
# (-g1: enough for the sanitizers' reports and backtraces) and with one
# shared precompiled header (GoogleTest, GoogleMock and the standard headers
# every test uses). At -O2 -g a test file spent most of its 10-25 s in the
# optimiser and in debug information for code whose speed does not matter,
# and each one parsed GoogleMock and the standard headers again; the code
# under test keeps the build's level. The header is built once and reused by
# every test target, so all of them compile with one set of flags and
# definitions.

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

# The compile settings every test object shares (and the precompiled header
# was made with): -O0 -g1 after the build type's flags; _REENTRANT, which
# libpulse's flags add to some targets, for all of them, since the C
# library's headers test it and a differing definition would make the
# shared header unusable.
function(cw_test_settings target)
  target_compile_options(${target} PRIVATE -O0 -g1)
  target_compile_definitions(${target} PRIVATE _REENTRANT CW_TESTDATA_DIR="${CW_SOURCE_DIR}/testdata"
                             CW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
endfunction()

if(CW_TESTS)
  file(WRITE ${CMAKE_BINARY_DIR}/cw_test_pch.cpp "// Holds the precompiled header of the tests.\n")
  add_library(cw_test_pch OBJECT ${CMAKE_BINARY_DIR}/cw_test_pch.cpp)
  cw_test_settings(cw_test_pch)
  target_precompile_headers(cw_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdlib> <cstring>
    <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <vector>)
endif()

function(cw_test name)
  if(NOT CW_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "AUDIO" "LOCK;TARGET" "SOURCES;DEPS;LIBS" ${ARGN})
  set(t ${name}_test)
  if(A_TARGET)
    set(t ${A_TARGET})
  endif()
  add_executable(${t} ${A_SOURCES})
  cw_test_settings(${t})
  target_precompile_headers(${t} REUSE_FROM cw_test_pch)
  target_link_libraries(${t} PRIVATE cw_${name} cw_testing GTest::gtest_main ${A_LIBS})
  foreach(d ${A_DEPS})
    target_link_libraries(${t} PRIVATE cw_${d})
  endforeach()
  set(props TIMEOUT 600)
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  if(A_AUDIO)
    list(APPEND props LABELS audio)
  endif()
  gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
