# The general text helpers: hexadecimal and number texts, string utilities, JSON text reading.
add_library(tolvane-core-text STATIC
  src/encoding/text/velk-commons.cpp
  src/encoding/text/velk-base64-blocks.cpp
  src/encoding/text/velk-json-text.cpp)
target_include_directories(tolvane-core-text PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-core-text PUBLIC tolvane-logging Qt5::Core PRIVATE OpenSSL::Crypto)
tolvane_warnings(tolvane-core-text)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core-text)
