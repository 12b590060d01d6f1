# The national identity card (command set and operations) and AKIS personalisation
# (certificate writing and the personalisation operations) over PC/SC.
set(TOLVANE_PCSC_PERSONALISATION_SOURCES
    src/devices/apdu/velk-apdu-tckk.cpp
    src/devices/apdu/velk-tckk.cpp
    src/devices/apdu/velk-tckk-sign.cpp
    src/devices/apdu/velk-akis-writer-entry.cpp
    src/devices/apdu/velk-akis-writer.cpp
    src/devices/apdu/velk-akis-personalisation.cpp)

add_library(tolvane-pcsc-personalisation STATIC ${TOLVANE_PCSC_PERSONALISATION_SOURCES})
target_include_directories(tolvane-pcsc-personalisation PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/personalisation)
target_link_libraries(tolvane-pcsc-personalisation PUBLIC tolvane-pcsc-akis tolvane-pcsc tolvane-core
                                                   PRIVATE tolvane-logging OpenSSL::Crypto)
tolvane_warnings(tolvane-pcsc-personalisation)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pcsc-personalisation)
