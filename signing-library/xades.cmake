# Subsystem 4, XML half: canonicalisation, XAdES-BES elements, enveloping, enveloped and
# counter signatures, and the XAdES signing facade.
set(TOLVANE_XADES_SOURCES
    src/velk-xades-c14n.cpp
    src/velk-xades-support.cpp
    src/velk-xades-node-identity.cpp
    src/velk-xades-shape.cpp
    src/velk-xades-wellformed.cpp
    src/velk-xpath-check.cpp
    src/velk-xades-elements.cpp
    src/velk-xades-enveloping.cpp
    src/velk-xades-enveloped.cpp
    src/velk-xades-counter.cpp
    src/velk-xades-facade.cpp
    src/velk-xades-document.cpp)

# libxml2 checks each page's document as verifiers read it; only this layer links it.
find_package(LibXml2 REQUIRED)
add_library(tolvane-xades STATIC ${TOLVANE_XADES_SOURCES})
target_include_directories(tolvane-xades PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tolvane-xades
  PUBLIC tolvane-cades tolvane-pkcs11-token tolvane-core pugixml::pugixml Qt5::Core
  PRIVATE tolvane-logging OpenSSL::Crypto LibXml2::LibXml2)
tolvane_warnings(tolvane-xades)
# Test builds: the XAdES signing time and Ids can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-xades PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-xades)
