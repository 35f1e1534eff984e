# What `cmake --install` lays down: kesto and kesto-host side by side (the
# program writes browser manifests naming the host beside it), the bundled
# browser extension and the licence notices under the data folder, the
# desktop entry with the kesto: scheme and the shortcuts, and the icon.
include(GNUInstallDirs)

if(TARGET kesto-host)
  install(TARGETS kesto-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET kesto)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/extension/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kesto/extension)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/Licenses/README.txt
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kesto/Licenses)
  # The launcher runs the installed program by its full path: a user prefix
  # such as ~/.local/bin is often missing from the desktop session's PATH.
  set(KESTO_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/kesto)
  configure_file(${CMAKE_SOURCE_DIR}/resources/kesto.desktop.in
                 ${CMAKE_BINARY_DIR}/kesto.desktop @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kesto.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/kesto.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
