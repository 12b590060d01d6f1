# The token operations: signing on the module, administration, and storing keys and certificates.
add_library(tolvane-pkcs11-token STATIC
  src/devices/pkcs11/velk-pkcs11-sign.cpp
  src/devices/pkcs11/velk-module-calls.cpp
  src/devices/pkcs11/velk-pkcs11-sign-pkcs1.cpp
  src/devices/pkcs11/velk-pkcs11-admin-cycle.cpp
  src/devices/pkcs11/velk-pkcs11-admin.cpp
  src/devices/pkcs11/velk-pkcs11-admin-destroy.cpp
  src/devices/pkcs11/velk-pkcs11-store.cpp
  src/devices/pkcs11/velk-pkcs11-store-keys.cpp
  src/devices/pkcs11/velk-pkcs11-store-generate.cpp)
target_include_directories(tolvane-pkcs11-token PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/token)
target_link_libraries(tolvane-pkcs11-token
  PUBLIC tolvane-pkcs11 tolvane-core Qt5::Core OpenSSL::Crypto
  PRIVATE tolvane-logging)
tolvane_warnings(tolvane-pkcs11-token)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pkcs11-token)
