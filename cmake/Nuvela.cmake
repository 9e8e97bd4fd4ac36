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

# nv_add_tests(<folder> LIBS <targets...>)
# Every <folder>/*_test.cpp becomes one test program, registered with CTest
# test by test so that `ctest -j` spreads them; every *_slowtest.cpp too,
# with the label "slow" (ctest -LE slow leaves them out). Test programs find
# our other programs through NV_BIN_DIR (the build's bin folder).
function(nv_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT NV_BUILD_TESTS)
    return()
  endif()
  include(GoogleTest)
  _nv_test_pch()
  file(GLOB tests CONFIGURE_DEPENDS ${folder}/*_test.cpp ${folder}/*_slowtest.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} nvtesting GTest::gtest GTest::gtest_main)
    target_precompile_headers(${name} REUSE_FROM nvtest_pch)
    target_compile_options(${name} PRIVATE ${NV_TEST_COMPILE_OPTIONS})
    if(name MATCHES "_slowtest$")
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "NV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 600 LABELS slow)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "NV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
    endif()
  endforeach()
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
