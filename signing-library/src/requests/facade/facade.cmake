# The request-level facade: CAdES signing, PKCS#1 signing and the token and certificate
# listings, as the commands and the manager call them.
add_library(tolvane-facade STATIC
  src/requests/facade/kxsigner-facade.cpp
  src/requests/facade/kxsigner-facade-listing.cpp
  src/requests/facade/velk-xades-facade.cpp)
target_include_directories(tolvane-facade
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-facade
  PUBLIC tolvane-cades tolvane-xades tolvane-signing-task tolvane-signer tolvane-pkcs11 tolvane-pcsc tolvane-core Qt5::Core
  PRIVATE tolvane-logging)
tolvane_warnings(tolvane-facade)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-facade)
