# The native-messaging host's framing, redirection and request loop
# on top of the command dispatcher. The program itself is browser-host/.
add_library(tolvane-chrome STATIC
  src/requests/chrome/kxsigner-chrome.cpp
  src/requests/chrome/kxsigner-chrome-data.cpp
  src/requests/chrome/kxsigner-chrome-io.cpp
  src/requests/chrome/kxsigner-chrome-message.cpp
  src/requests/chrome/kxsigner-chrome-redirect.cpp
  src/requests/chrome/kxsigner-chrome-task.cpp)
target_include_directories(tolvane-chrome PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-chrome
  PUBLIC tolvane-commands Qt5::Core
  PRIVATE tolvane-pcsc tolvane-core tolvane-logging tolvane-platform)
tolvane_warnings(tolvane-chrome)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-chrome)
