# Window titles as an X11 window manager reads them, on a private Xvfb
# display with Qt's xcb platform.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
pkg_check_modules(KESTO_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
file(GLOB KESTO_APP_X11_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app_x11/*.cpp)
file(GLOB KESTO_APP_X11_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/support/*.cpp)
add_executable(kesto_app_x11_tests ${KESTO_APP_X11_TESTS} ${KESTO_APP_X11_SUPPORT})
set_target_properties(kesto_app_x11_tests PROPERTIES AUTOMOC ON)
target_include_directories(kesto_app_x11_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app)
target_link_libraries(kesto_app_x11_tests PRIVATE kesto_boot kesto_test_support GTest::gtest
  PkgConfig::KESTO_TEST_XCB)
add_test(NAME app_x11.WindowTitles
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --display xvfb --bus none
                 --language vi --timeout 120 $<TARGET_FILE:kesto_app_x11_tests>)
set_tests_properties(app_x11.WindowTitles PROPERTIES TIMEOUT 150)
