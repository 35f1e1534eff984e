# Window titles as an X11 window manager reads them, on a private Xvfb
# display with Qt's xcb platform.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
pkg_check_modules(KESTO_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
file(GLOB KESTO_APP_X11_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app_x11/*.cpp)
file(GLOB KESTO_APP_X11_SUPPORT CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/support/*.cpp)
add_executable(kesto_app_x11_tests ${KESTO_APP_X11_TESTS} ${KESTO_APP_X11_SUPPORT})
set_target_properties(kesto_app_x11_tests PROPERTIES AUTOMOC ON)
target_include_directories(kesto_app_x11_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/app)
target_link_libraries(kesto_app_x11_tests PRIVATE kesto_boot kesto_test_support Qt6::Test GTest::gtest
  PkgConfig::KESTO_TEST_XCB)
# One session per suite: NAME, the gtest suite, then test_session.sh's options.
function(kesto_app_x11_test name suite)
  add_test(NAME app_x11.${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/test_session.sh --display xvfb --bus none
                   --timeout 120 ${ARGN} $<TARGET_FILE:kesto_app_x11_tests>
                   --gtest_filter=${suite}.*)
  set_tests_properties(app_x11.${name} PROPERTIES TIMEOUT 150)
endfunction()
kesto_app_x11_test(WindowTitles WindowTitles --language vi)
kesto_app_x11_test(ListMenuKeys ListMenuKeys --language vi)
# Qt's own file dialogs with the figures and dates of the user's locale.
kesto_app_x11_test(FileDialogs.vi_VN FileDialogs --language vi --locale vi_VN.UTF-8)
kesto_app_x11_test(FileDialogs.en_US FileDialogs --locale en_US.UTF-8)
# A laptop's screen with a panel, under a window manager.
kesto_app_x11_test(SmallScreen SmallScreen --language vi --screen 1366x768 --window-manager)
