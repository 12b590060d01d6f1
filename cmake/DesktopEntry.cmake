# The tray manager's menu entry, its themed icon and its start at login. The entries name the
# manager by the absolute path it has in the prefix given to `cmake --install`, so they are
# written at install time, not at configure time.
include(GNUInstallDirs)

set(TOLVANE_DESKTOP_ID app.tolvane.Tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/resources/images/tolvane-icon-2019.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME ${TOLVANE_DESKTOP_ID}.png)
install(CODE "
set(TOLVANE_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/resources/desktop/${TOLVANE_DESKTOP_ID}.desktop.in\")
set(TOLVANE_DESKTOP_WORK \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry\")
set(TOLVANE_DESKTOP_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(TOLVANE_DESKTOP_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(TOLVANE_DESKTOP_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/install-desktop-entry.cmake\")
")
