# A token maker's module in a process of its own: the channel, the host program's serving loop
# and the service's side that starts, watches and ends the hosts.
add_library(tolvane-module-host STATIC
  src/devices/module-host/velk-module-host-frames.cpp
  src/devices/module-host/velk-module-host-records.cpp
  src/devices/module-host/velk-module-host-serve.cpp
  src/devices/module-host/velk-module-host-children.cpp
  src/devices/module-host/velk-module-host-client.cpp)
target_include_directories(tolvane-module-host PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
                           PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-module-host
  PUBLIC tolvane-pkcs11-token tolvane-pkcs11 tolvane-core Qt5::Core OpenSSL::Crypto
  PRIVATE tolvane-logging tolvane-platform ${CMAKE_DL_LIBS} Threads::Threads)
tolvane_warnings(tolvane-module-host)
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-module-host PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-module-host)
