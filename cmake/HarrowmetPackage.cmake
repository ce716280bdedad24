# Test programs parse GoogleTest and GoogleMock once per program instead of once per source file.
function(harrowmet_test_headers target)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# One static library per package, built from every source below Sources/<Package>/, and one gtest
# binary from every source below Tests/. Globbing keeps new files from needing CMake edits.
function(harrowmet_package name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/Sources/${name}/*.cpp)
  # A developer working on one corner of a package can build just that corner:
  # -DHARROWMET_DEV_FILTER='Support|Network' keeps only files whose path matches.
  if(HARROWMET_DEV_FILTER)
    list(FILTER sources INCLUDE REGEX "${HARROWMET_DEV_FILTER}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Tests/*.cpp)
  if(HARROWMET_DEV_FILTER)
    list(FILTER tests INCLUDE REGEX "${HARROWMET_DEV_FILTER}")
  endif()
  # A stage may leave out the tests of packages it has nothing to add to (the thread sanitizer and
  # FirewallCore, which has no threads).
  if(tests AND NOT name IN_LIST HARROWMET_NO_TESTS)
    add_executable(${name}Tests ${tests})
    target_include_directories(${name}Tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tests)
    target_link_libraries(${name}Tests PRIVATE ${name} ${ARG_TEST_DEPENDS} GTest::gmock GTest::gtest_main)
    harrowmet_test_headers(${name}Tests)
    gtest_discover_tests(${name}Tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
