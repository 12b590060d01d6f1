# Signatures in XML: canonicalisation, XAdES-BES elements, enveloping, enveloped and
# counter signatures, and the XAdES signing facade.
set(TOLVANE_XADES_SOURCES
    src/formats/xades/velk-xades-c14n.cpp
    src/formats/xades/velk-xades-c14n-stream.cpp
    src/formats/xades/velk-xades-head.cpp
    src/formats/xades/velk-xades-session.cpp
    src/formats/xades/velk-xades-text.cpp
    src/formats/xades/velk-xades-selection.cpp
    src/formats/xades/velk-xades-splice.cpp
    src/formats/xades/velk-xades-node-identity.cpp
    src/formats/xades/velk-xades-shape.cpp
    src/formats/xades/velk-xades-wellformed.cpp
    src/formats/xades/velk-xpath-check.cpp
    src/formats/xades/velk-xades-elements.cpp
    src/formats/xades/velk-xades-enveloping.cpp
    src/formats/xades/velk-xades-enveloped.cpp
    src/formats/xades/velk-xades-counter.cpp
    src/formats/xades/velk-xades-document.cpp)

# libxml2 checks each page's document as verifiers read it; only this layer links it.
find_package(LibXml2 REQUIRED)
add_library(tolvane-xades STATIC ${TOLVANE_XADES_SOURCES})
target_include_directories(tolvane-xades
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-xades
  PUBLIC tolvane-signing-task tolvane-signer-calls tolvane-core pugixml::pugixml Qt5::Core
  PRIVATE tolvane-logging OpenSSL::Crypto LibXml2::LibXml2)
tolvane_warnings(tolvane-xades)
# A task that chose no signer signs with the devices' one: its code is linked into the programs,
# its headers are not seen here.
set_property(TARGET tolvane-xades APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:tolvane-signer>")
# Test builds: the XAdES signing time and Ids can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-xades PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-xades)
