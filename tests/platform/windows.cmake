# Windows tests of the platform layer. The command-line quoting is tested everywhere; the Win32 tests
# join kelmora_platform_tests on Windows itself or, in a MinGW cross build, run through Wine. A native
# build elsewhere runs that cross build as one test (scripts/windows-tests.sh), which is skipped when
# MinGW-w64 or Wine is missing.
kelmora_add_test(kelmora_windows_command_line_tests SOURCES windows_command_line_test.cpp LIBS kelmora_platform)

if(WIN32)
  set(KELMORA_PLATFORM_WIN32_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/platform_win32_test.cpp)
  # Started by the spawn and single-instance tests, which find them beside the test program.
  add_executable(kelmora_argv_echo argv_echo.cpp)
  target_link_libraries(kelmora_argv_echo PRIVATE shell32)
  add_executable(kelmora_mutex_probe mutex_probe.cpp)
  target_link_libraries(kelmora_mutex_probe PRIVATE kelmora_platform shell32)
  # A GUI-subsystem program, as kelmora is on Windows, for the console tests.
  add_executable(kelmora_console_probe WIN32 console_probe.cpp)
  target_link_libraries(kelmora_console_probe PRIVATE kelmora_platform)
elseif(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME platform.windows_under_wine
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-tests.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/windows-cross)
  set_tests_properties(platform.windows_under_wine PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 1800
    RUN_SERIAL TRUE
    LABELS "wine;slow")
  kelmora_scratch_environment(platform.windows_under_wine platform.windows_under_wine)
endif()
