# The real desktop seam, and the real program's desktop-entry shortcuts,
# against the tests' own Notifications, FileManager1 and login1 stand-ins, in
# a private D-Bus session.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus)
file(GLOB KESTO_APP_DBUS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app_dbus/*.cpp)
file(GLOB KESTO_APP_DBUS_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/support/*.cpp)
add_executable(kesto_app_dbus_tests ${KESTO_APP_DBUS_TESTS} ${KESTO_APP_DBUS_SUPPORT}
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e/app_sandbox.cpp)
set_target_properties(kesto_app_dbus_tests PROPERTIES AUTOMOC ON)
target_include_directories(kesto_app_dbus_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app
  ${CMAKE_CURRENT_SOURCE_DIR}/app_e2e)
target_compile_definitions(kesto_app_dbus_tests PRIVATE KESTO_APP_PATH="$<TARGET_FILE:kesto>")
add_dependencies(kesto_app_dbus_tests kesto)
target_link_libraries(kesto_app_dbus_tests PRIVATE kesto_boot kesto_test_support GTest::gtest)
add_test(NAME app_dbus.LinuxDesktop
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --timeout 240
                 $<TARGET_FILE:kesto_app_dbus_tests>)
set_tests_properties(app_dbus.LinuxDesktop PROPERTIES TIMEOUT 250)
