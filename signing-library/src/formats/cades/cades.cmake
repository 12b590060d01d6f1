# Subsystem 4, CMS half: the signing task records, CMS SignedData / CAdES-BES and the signing facade.
set(TOLVANE_CADES_SOURCES
    src/formats/signing-task/velk-signing-task.cpp
    src/formats/cades/velk-cades.cpp
    src/formats/cades/velk-cades-attributes.cpp
    src/formats/cades/velk-cades-algorithms.cpp
    src/formats/cades/velk-cades-hex.cpp
    src/requests/facade/kxsigner-facade.cpp
    src/requests/facade/kxsigner-facade-listing.cpp)

add_library(tolvane-cades STATIC ${TOLVANE_CADES_SOURCES})
target_include_directories(tolvane-cades PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-cades
  PUBLIC tolvane-pkcs11-token tolvane-pkcs11 tolvane-pcsc-akis tolvane-pcsc tolvane-core Qt5::Core
  PRIVATE tolvane-logging OpenSSL::Crypto)
tolvane_warnings(tolvane-cades)
# Test builds: the CAdES signing time can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-cades PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-cades)
