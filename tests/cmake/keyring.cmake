# Site logins against a real Secret Service: gnome-keyring in a private D-Bus
# session, and the cases where no Secret Service answers: no session bus at
# all, or a bus on which nothing provides secrets. The wrapper script sets up
# the session and a temporary HOME.
add_executable(kesto_keyring_tests ${CMAKE_CURRENT_SOURCE_DIR}/keyring/site_logins_keyring_test.cpp)
target_link_libraries(kesto_keyring_tests PRIVATE kesto_test_support PkgConfig::GIO GTest::gtest_main)

set(KESTO_TEST_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh)
add_test(NAME site_logins_keyring
         COMMAND ${KESTO_TEST_SESSION} --keyring --timeout 300
                 $<TARGET_FILE:kesto_keyring_tests> --gtest_filter=SiteLoginsKeyring.*)
add_test(NAME site_logins_nobus
         COMMAND ${KESTO_TEST_SESSION} --bus none --timeout 120
                 $<TARGET_FILE:kesto_keyring_tests> --gtest_filter=SiteLoginsAbsent.*)
add_test(NAME site_logins_nosecrets
         COMMAND ${KESTO_TEST_SESSION} --bus bare --timeout 120
                 $<TARGET_FILE:kesto_keyring_tests> --gtest_filter=SiteLoginsAbsent.*)
# A Secret Service of the tests' own that prompts and never hears back, or
# never replies at all.
add_test(NAME site_logins_unanswered
         COMMAND ${KESTO_TEST_SESSION} --bus bare --timeout 150
                 $<TARGET_FILE:kesto_keyring_tests> --gtest_filter=SiteLoginsUnanswered.*)
set_tests_properties(site_logins_keyring site_logins_nobus site_logins_nosecrets
                     site_logins_unanswered PROPERTIES TIMEOUT 320)
