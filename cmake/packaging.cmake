# What `cmake --install` lays down: kesto and kesto-host side by side (the
# program writes browser manifests naming the host beside it), the bundled
# browser extension and the licence notices under the data folder (component
# "program"), the desktop entry with the kesto: scheme and the shortcuts, and
# the icon (component "desktop": a user install puts these where the user's
# desktop looks, which need not be under the prefix).
include(GNUInstallDirs)

if(TARGET kesto-host)
  install(TARGETS kesto-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()

if(TARGET kesto)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/extension/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kesto/extension COMPONENT program)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/Licenses/README.txt
          DESTINATION ${CMAKE_INSTALL_DATADIR}/kesto/Licenses COMPONENT program)
  # The launcher runs the installed program by its full path: a user prefix
  # such as ~/.local/bin is often missing from the desktop session's PATH.
  include(${CMAKE_CURRENT_LIST_DIR}/KestoDesktopEntry.cmake)
  kesto_write_desktop_entry(${CMAKE_SOURCE_DIR}/resources/kesto.desktop.in
                            ${CMAKE_BINARY_DIR}/kesto.desktop ${CMAKE_INSTALL_FULL_BINDIR}/kesto)
  install(FILES ${CMAKE_BINARY_DIR}/kesto.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/kesto.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
endif()
