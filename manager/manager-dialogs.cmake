# The tray manager's diagnostics: the environment checks and their dialog, the readiness window's
# check, the welcome wizard. The welcome wizard lists cards with the card workers.
target_sources(tolvane-manager PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/environmentcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/environmentmanager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/akischecker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pkcs11driverchecker.cpp)
