# The certificate record, X.509 reading and the certificate schema JSON.
add_library(tolvane-core-certificate STATIC
  src/encoding/certificate/velk-certificate.cpp
  src/encoding/certificate/velk-certificate-accessors.cpp
  src/encoding/certificate/velk-certificate-names.cpp
  src/encoding/certificate/velk-certificate-reader.cpp
  src/encoding/certificate/velk-certificate-schema.cpp
  src/encoding/certificate/velk-certificate-time.cpp
  src/encoding/certificate/velk-signature-check.cpp)
target_include_directories(tolvane-core-certificate PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-core-certificate
  PUBLIC tolvane-core-text tolvane-logging Qt5::Core Qt5::Network OpenSSL::Crypto)
tolvane_warnings(tolvane-core-certificate)
# Test builds: the expiry's clock can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-core-certificate PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core-certificate)
