# PKCS#11 token access: module, session and login; objects and keys; slot listing.
# The token operations (signing, administration, storing) are in token.cmake.
add_library(tolvane-pkcs11 STATIC
  src/devices/pkcs11/velk-pkcs11-registry.cpp
  src/devices/pkcs11/velk-pkcs11-module.cpp
  src/devices/pkcs11/velk-pkcs11-session.cpp
  src/devices/pkcs11/velk-pkcs11-objects.cpp
  src/devices/pkcs11/velk-pkcs11-slots.cpp)
target_include_directories(tolvane-pkcs11 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include/pkcs11)
target_link_libraries(tolvane-pkcs11 PUBLIC tolvane-core tolvane-logging pkcs11_headers ${CMAKE_DL_LIBS} Qt5::Core
                      OpenSSL::Crypto Threads::Threads)
tolvane_warnings(tolvane-pkcs11)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pkcs11)
