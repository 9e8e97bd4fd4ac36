# Helpers shared by every folder of the tree.

# Test programs and their precompiled header share one set of options (the
# header is only used when they match).
# g++ 12 loses the system-header status of libstdc++'s string code that
# reaches a test through the precompiled header, and then reports its known
# false positives on string concatenation: hence the two -Wno.
# The test code itself is compiled without optimisation and with line tables
# only: it drives the optimised libraries and programs, and optimising
# GoogleTest's expansions cost about two thirds of each test's compile time.
# A Debug build keeps its full debug information.
set(NV_TEST_COMPILE_OPTIONS -Wno-array-bounds -Wno-stringop-overflow
    $<$<NOT:$<CONFIG:Debug>>:-O0> $<$<NOT:$<CONFIG:Debug>>:-g1>)

# nv_add_tests(<name> <folder> LIBS <targets...> [DEPENDS <targets...>])
# The <folder>/*_test.cpp files make one test program, <name>_tests; the
# <folder>/*_slowtest.cpp files another, <name>_slowtests, whose tests carry
# the label "slow" (ctest -LE slow leaves them out). Both are registered with
# CTest test by test (Suite.Name), so `ctest -j` spreads them and every test
# still runs in a process of its own. Test programs find our other programs
# through NV_BIN_DIR (the build's bin folder); DEPENDS names the programs
# they start, built before them.
#
# One program per folder, its files compiled as one unit: a test file is
# small next to what it includes, and the folder's files instantiate the same
# GoogleTest, JSON and fmt templates, so compiling them together costs about
# a fifth of compiling them apart, and one link and one listing of its tests
# replace a dozen. The files of a folder therefore share one scope: two of
# them cannot give file-local helpers the same name.
function(nv_add_tests name folder)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPENDS" ${ARGN})
  if(NOT NV_BUILD_TESTS)
    return()
  endif()
  include(GoogleTest)
  _nv_test_pch()
  file(GLOB fast CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  file(GLOB slow CONFIGURE_DEPENDS ${folder}/*_slowtest.cpp)
  foreach(kind fast slow)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "slow")
      set(target ${name}_slowtests)
      set(props TIMEOUT 600 LABELS slow)
    else()
      set(target ${name}_tests)
      set(props TIMEOUT 300)
    endif()
    add_executable(${target} ${${kind}})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} nvtesting GTest::gtest GTest::gtest_main)
    target_precompile_headers(${target} REUSE_FROM nvtest_pch)
    target_compile_options(${target} PRIVATE ${NV_TEST_COMPILE_OPTIONS})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${NV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
    if(ARG_DEPENDS)
      add_dependencies(${target} ${ARG_DEPENDS})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "NV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${props})
  endforeach()
endfunction()

# nv_test_programs(<var> <name>): the test programs nv_add_tests made for
# <name>, for settings that only some folders' tests need.
function(nv_test_programs var name)
  set(out)
  foreach(t ${name}_tests ${name}_slowtests)
    if(TARGET ${t})
      list(APPEND out ${t})
    endif()
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# One precompiled header for every test program: GoogleTest, the JSON
# library and the standard headers the tests share are parsed once per
# build instead of once per test file.
function(_nv_test_pch)
  if(TARGET nvtest_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/nvtest_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(nvtest_pch OBJECT ${src})
  target_link_libraries(nvtest_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(nvtest_pch PRIVATE ${NV_TEST_COMPILE_OPTIONS})
  target_precompile_headers(nvtest_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
    <atomic> <chrono> <filesystem> <functional> <future> <map> <memory> <mutex>
    <optional> <regex> <string> <thread> <vector>)
endfunction()
