# The signer: chooses for each signature between the AKIS card and the PKCS#11 module, the one
# part above both.
add_library(tolvane-signer STATIC src/devices/signer/velk-signer.cpp)
target_include_directories(tolvane-signer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-signer
  PUBLIC tolvane-pkcs11-token tolvane-pkcs11 tolvane-core Qt5::Core
  PRIVATE tolvane-pcsc-akis tolvane-module-host tolvane-logging)
tolvane_warnings(tolvane-signer)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-signer)
