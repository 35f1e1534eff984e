# The real kesto program end to end on loopback servers (and headless Chromium
# with the bundled extension), in a temporary HOME.
add_executable(kesto_app_e2e_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/kesto_app_e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/kesto_browser_e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/quit_e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/socket_load_e2e_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/app_sandbox.cpp)
target_include_directories(kesto_app_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e)
target_link_libraries(kesto_app_e2e_tests PRIVATE kesto_test_support GTest::gtest_main)
target_compile_definitions(kesto_app_e2e_tests PRIVATE
  KESTO_APP_PATH="$<TARGET_FILE:kesto>" KESTO_HOST_PATH="$<TARGET_FILE:kesto-host>")
add_dependencies(kesto_app_e2e_tests kesto kesto-host)
gtest_discover_tests(kesto_app_e2e_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX app_e2e.
  PROPERTIES TIMEOUT 240 ENVIRONMENT "LANG=C.UTF-8;LANGUAGE=;LC_ALL=;LC_MESSAGES=")
# The quit loop again on an X11 display under a window manager, where the
# windows are real.
add_test(NAME app_x11.QuitAtAnyMoment
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --display xvfb --window-manager
                 --timeout 300 $<TARGET_FILE:kesto_app_e2e_tests>
                 --gtest_filter=KestoAppQuit.ASignal*)
set_tests_properties(app_x11.QuitAtAnyMoment PROPERTIES TIMEOUT 320)
# The real kesto as a screen reader meets it over AT-SPI, in either language.
foreach(language vi en)
  add_test(NAME app_x11.ScreenReader.${language}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --display xvfb
                   --language ${language} --timeout 150
                   /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/scripts/screen_reader_test.py
                   $<TARGET_FILE:kesto>)
  set_tests_properties(app_x11.ScreenReader.${language} PROPERTIES TIMEOUT 180)
endforeach()
