# kelmora_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value>...] [TIMEOUT <seconds>])
#
# Builds one GoogleTest executable (with GoogleMock's matchers) and registers its tests with CTest.
# Every test runs with a fixed time zone and with HOME and LOCALAPPDATA pointing at a scratch folder of
# the build tree, so no test ever touches the real profile of whoever runs it.
function(kelmora_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KELMORA_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kelmora_test_support GTest::gmock GTest::gtest GTest::gtest_main)
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch/${name})
  file(MAKE_DIRECTORY ${scratch}/home ${scratch}/localappdata)
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (Wine) the emulator keeps its own profile; only the time zone is fixed.
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "TZ=Europe/Berlin" TIMEOUT ${T_TIMEOUT})
    return()
  endif()
  # The environment is applied through a launcher because CTest's ENVIRONMENT property cannot carry
  # several variables through gtest_discover_tests: the list is split on the way.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env
      --unset=KELMORA_ROOT --unset=TERVANE_SIGNING_ROOT --unset=KELMORA_WRAPPER --unset=KELMORA_AZURE_METADATA
      TZ=Europe/Berlin
      HOME=${scratch}/home
      LOCALAPPDATA=${scratch}/localappdata
      KELMORA_TEST_SCRATCH=${scratch}
      KELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      KELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}
      ${T_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# kelmora_scratch_environment(<test> <scratch name>)
#
# Gives a test that is a script rather than a GoogleTest program the same isolation as kelmora_add_test:
# fixed time zone, HOME, LOCALAPPDATA and the XDG folders in a scratch folder of the build tree (the
# compilers, cpack, Wine and npm it starts write there and not into the real profile). The compiler
# cache is named explicitly, so that builds made by such a test still share it.
function(kelmora_scratch_environment test name)
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch/${name})
  set(ccache_dir)
  find_program(KELMORA_CCACHE ccache)
  if(KELMORA_CCACHE)
    execute_process(COMMAND ${KELMORA_CCACHE} -k cache_dir OUTPUT_VARIABLE ccache_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE ccache_status)
    if(ccache_status EQUAL 0 AND ccache_dir)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT CCACHE_DIR=${ccache_dir})
    endif()
  endif()
  file(MAKE_DIRECTORY ${scratch}/home ${scratch}/localappdata)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    TZ=Europe/Berlin
    HOME=${scratch}/home
    LOCALAPPDATA=${scratch}/localappdata
    XDG_CONFIG_HOME=${scratch}/home/.config
    XDG_CACHE_HOME=${scratch}/home/.cache
    XDG_DATA_HOME=${scratch}/home/.local/share
    KELMORA_TEST_SCRATCH=${scratch})
endfunction()
