# The signer seam: what the signature formats know of the device that signs (the key, a session,
# the certificate and the signature), with no device's header behind it.
add_library(tolvane-signer-calls INTERFACE)
target_include_directories(tolvane-signer-calls INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include/calls)
target_link_libraries(tolvane-signer-calls INTERFACE tolvane-core-certificate Qt5::Core OpenSSL::Crypto)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-signer-calls)

# The signer: chooses for each signature between the AKIS card and the PKCS#11 module (in this
# process or in its own host), the one part above both.
add_library(tolvane-signer STATIC src/devices/signer/velk-signer.cpp src/devices/signer/velk-signer-check.cpp)
target_include_directories(tolvane-signer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/device)
target_link_libraries(tolvane-signer
  PUBLIC tolvane-signer-calls tolvane-pkcs11-token tolvane-pkcs11 tolvane-core Qt5::Core
  PRIVATE tolvane-pcsc-akis tolvane-module-host tolvane-logging)
tolvane_warnings(tolvane-signer)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-signer)
