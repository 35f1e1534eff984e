# The network settings tab against a real Secret Service: logins typed into
# the tab are saved, replaced and removed in gnome-keyring, and a saved login
# lets a download from a loopback server that asks for Basic auth succeed.
find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
add_executable(kesto_settings_keyring_tests
               ${CMAKE_CURRENT_SOURCE_DIR}/app/keyring/network_settings_keyring_test.cpp)
set_target_properties(kesto_settings_keyring_tests PROPERTIES AUTOMOC ON)
target_include_directories(kesto_settings_keyring_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app)
target_link_libraries(kesto_settings_keyring_tests PRIVATE kesto_boot kesto_test_support Qt6::Test
                      GTest::gtest)
add_test(NAME settings_logins_keyring
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --keyring --timeout 300
                 $<TARGET_FILE:kesto_settings_keyring_tests>
                 --gtest_filter=NetworkSettingsKeyring.*)
add_test(NAME settings_logins_unanswered
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --bus bare --timeout 120
                 $<TARGET_FILE:kesto_settings_keyring_tests>
                 --gtest_filter=NetworkSettingsUnanswered.*)
set_tests_properties(settings_logins_keyring settings_logins_unanswered PROPERTIES TIMEOUT 320)
