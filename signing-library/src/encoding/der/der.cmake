# Certificate and encoding core: DER on hexadecimal text, the decimal big integer, digests.
add_library(tolvane-core-der STATIC
  src/encoding/der/velk-asn1.cpp
  src/encoding/der/velk-asn1-content.cpp
  src/encoding/der/velk-asn1-decoder.cpp
  src/encoding/der/BigInteger.cpp
  src/encoding/der/velk-digest.cpp)
target_include_directories(tolvane-core-der PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-core-der PUBLIC tolvane-logging Qt5::Core OpenSSL::Crypto)
tolvane_warnings(tolvane-core-der)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core-der)
