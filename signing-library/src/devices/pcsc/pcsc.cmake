# Smart-card access over PC/SC: APDU exchange, reader discovery and the card session,
# the smart-card configuration (compiled-in resource ":/new/rs/smartcard-config.xml").
set(TOLVANE_PCSC_SOURCES
    src/devices/pcsc/velk-apdu.cpp
    src/devices/pcsc/velk-pcsc-common.cpp
    src/devices/pcsc/velk-pcsc-handles.cpp
    src/devices/pcsc/velk-pcsc-session.cpp
    src/devices/pcsc/velk-pcsc-listing.cpp
    src/devices/pcsc/velk-pcsc-tckk-listing.cpp
    src/devices/pcsc/velk-pcsc-event.cpp
    src/devices/pcsc/velk-smartcard.cpp
    src/devices/pcsc/velk-smartcard-paths.cpp
    src/devices/pcsc/velk-smartcard-resource.cpp)

# The test copy: the shipped file plus a SoftHSM2 row, regenerated whenever the shipped file
# changes. It is always written (the tests read it); it replaces the shipped resource in the
# library only with TOLVANE_TEST_SMARTCARD_CONFIG.
set(TOLVANE_SMARTCARD_CONFIG ${PROJECT_SOURCE_DIR}/resources/smartcard-config.xml)
set(TOLVANE_TEST_SMARTCARD_CONFIG_DIR ${CMAKE_CURRENT_BINARY_DIR}/smartcard-config-test)
set(TOLVANE_TEST_SMARTCARD_CONFIG_FILE ${TOLVANE_TEST_SMARTCARD_CONFIG_DIR}/smartcard-config.xml)
add_custom_command(
  OUTPUT ${TOLVANE_TEST_SMARTCARD_CONFIG_FILE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVANE_SMARTCARD_CONFIG} -DOUTPUT=${TOLVANE_TEST_SMARTCARD_CONFIG_FILE}
          -P ${PROJECT_SOURCE_DIR}/resources/smartcard-config-test.cmake
  DEPENDS ${TOLVANE_SMARTCARD_CONFIG} ${PROJECT_SOURCE_DIR}/resources/smartcard-config-test.cmake
  COMMENT "Writing the test copy of the smart-card configuration"
  VERBATIM)
add_custom_target(tolvane-test-smartcard-config DEPENDS ${TOLVANE_TEST_SMARTCARD_CONFIG_FILE})

if(TOLVANE_TEST_SMARTCARD_CONFIG)
  file(WRITE ${TOLVANE_TEST_SMARTCARD_CONFIG_DIR}/smartcard-config.qrc.in
    "<RCC>\n    <qresource prefix=\"/new/rs\">\n        <file>smartcard-config.xml</file>\n    </qresource>\n</RCC>\n")
  configure_file(${TOLVANE_TEST_SMARTCARD_CONFIG_DIR}/smartcard-config.qrc.in
                 ${TOLVANE_TEST_SMARTCARD_CONFIG_DIR}/smartcard-config.qrc COPYONLY)
  # Same resource name as the shipped one, so the loader's Q_INIT_RESOURCE finds either.
  qt5_add_resources(TOLVANE_SMARTCARD_CONFIG_RESOURCE
    ${TOLVANE_TEST_SMARTCARD_CONFIG_DIR}/smartcard-config.qrc OPTIONS -name smartcard_config)
  set_source_files_properties(${TOLVANE_SMARTCARD_CONFIG_RESOURCE} PROPERTIES SKIP_AUTORCC ON)
else()
  set(TOLVANE_SMARTCARD_CONFIG_RESOURCE ${PROJECT_SOURCE_DIR}/resources/smartcard-config.qrc)
endif()

add_library(tolvane-pcsc STATIC ${TOLVANE_PCSC_SOURCES} ${TOLVANE_SMARTCARD_CONFIG_RESOURCE})
set_target_properties(tolvane-pcsc PROPERTIES AUTORCC ON)
target_include_directories(tolvane-pcsc PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-pcsc PUBLIC tolvane-core PkgConfig::PCSC pugixml::pugixml Qt5::Core
                                   PRIVATE tolvane-logging)
tolvane_warnings(tolvane-pcsc)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-pcsc)
