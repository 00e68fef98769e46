# weft_package(NAME SOURCES a.cc ... DEPS lib ...): one folder, one static library named NAME.
function(weft_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
endfunction()

# weft_test(NAME SOURCES a_test.cc ... DEPS lib ...): one GoogleTest binary per package.
function(weft_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
endfunction()
