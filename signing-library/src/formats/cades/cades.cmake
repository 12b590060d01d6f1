# Signatures in CMS: CMS SignedData / CAdES-BES.
set(TOLVANE_CADES_SOURCES
    src/formats/cades/velk-cades.cpp
    src/formats/cades/velk-cades-attributes.cpp
    src/formats/cades/velk-cades-algorithms.cpp
    src/formats/cades/velk-cades-hex.cpp)

add_library(tolvane-cades STATIC ${TOLVANE_CADES_SOURCES})
target_include_directories(tolvane-cades
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-cades
  PUBLIC tolvane-signing-task tolvane-signer-calls tolvane-core Qt5::Core
  PRIVATE tolvane-logging OpenSSL::Crypto)
tolvane_warnings(tolvane-cades)
# A task that chose no signer signs with the devices' one: its code is linked into the programs,
# its headers are not seen here.
set_property(TARGET tolvane-cades APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:tolvane-signer>")
# Test builds: the CAdES signing time can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-cades PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-cades)
