# Helpers shared by every folder of the tree.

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
  file(GLOB tests CONFIGURE_DEPENDS ${folder}/*_test.cpp ${folder}/*_slowtest.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} nvtesting GTest::gtest GTest::gtest_main)
    if(name MATCHES "_slowtest$")
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "NV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 600 LABELS slow)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "NV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
    endif()
  endforeach()
endfunction()
