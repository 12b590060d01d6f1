# The tray manager's diagnostics: the readiness window's check, the environment checks and their
# dialog, the welcome wizard, and the forms they are built on.
target_sources(tolvane-manager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics-resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tolvanediagnoze-checkstatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environmentcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environmentmanager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/akischecker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11driverchecker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environmentdialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/welcomedialog.cpp
  ${PROJECT_SOURCE_DIR}/resources/diagnostics.qrc)
target_link_libraries(tolvane-manager PUBLIC tolvane-dialog-forms)
