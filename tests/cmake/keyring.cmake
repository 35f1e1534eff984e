# Site logins against a real Secret Service: gnome-keyring in a private D-Bus
# session, and the cases where no Secret Service answers. The wrapper script
# sets up the session and a temporary HOME.
add_executable(kesto_keyring_tests ${CMAKE_CURRENT_SOURCE_DIR}/keyring/site_logins_keyring_test.cpp)
target_link_libraries(kesto_keyring_tests PRIVATE kesto_test_support GTest::gtest_main)

foreach(mode keyring nobus nosecrets)
  add_test(NAME site_logins_${mode}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/keyring/keyring_session.sh ${mode}
                   $<TARGET_FILE:kesto_keyring_tests>)
  set_tests_properties(site_logins_${mode} PROPERTIES TIMEOUT 320)
endforeach()
