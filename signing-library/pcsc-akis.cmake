# AKIS cards over PC/SC: command set, PKCS#15 directory, PIN operations, card operations.
set(TOLVANE_PCSC_AKIS_SOURCES
    src/velk-apdu-akis.cpp
    src/velk-apdu-akis-pin.cpp
    src/velk-apdu-akis-signature.cpp
    src/velk-apdu-akis-command.cpp
    src/velk-pkcs15.cpp
    src/velk-pkcs15-walk.cpp
    src/velk-akis-cache.cpp
    src/velk-akis.cpp
    src/velk-akis-sign.cpp
    src/velk-akis-pin.cpp)

add_library(tolvane-pcsc-akis STATIC ${TOLVANE_PCSC_AKIS_SOURCES})
target_include_directories(tolvane-pcsc-akis PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tolvane-pcsc-akis PUBLIC tolvane-pcsc tolvane-core PRIVATE tolvane-logging OpenSSL::Crypto)
tolvane_warnings(tolvane-pcsc-akis)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pcsc-akis)
