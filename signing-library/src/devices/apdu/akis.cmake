# AKIS cards over PC/SC: command set, PKCS#15 directory, PIN operations, card operations.
set(TOLVANE_PCSC_AKIS_SOURCES
    src/devices/apdu/velk-apdu-akis.cpp
    src/devices/apdu/velk-apdu-akis-pin.cpp
    src/devices/apdu/velk-apdu-akis-signature.cpp
    src/devices/apdu/velk-apdu-akis-command.cpp
    src/devices/apdu/velk-pkcs15.cpp
    src/devices/apdu/velk-pkcs15-walk.cpp
    src/devices/apdu/velk-akis-cache.cpp
    src/devices/apdu/velk-akis.cpp
    src/devices/apdu/velk-akis-sign.cpp
    src/devices/apdu/velk-akis-pin.cpp)

add_library(tolvane-pcsc-akis STATIC ${TOLVANE_PCSC_AKIS_SOURCES})
target_include_directories(tolvane-pcsc-akis PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/akis)
target_link_libraries(tolvane-pcsc-akis PUBLIC tolvane-pcsc tolvane-core PRIVATE tolvane-logging OpenSSL::Crypto)
tolvane_warnings(tolvane-pcsc-akis)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pcsc-akis)
