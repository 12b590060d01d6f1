# The JSON command handlers, their reply envelope and nonce, the dispatcher shared
# by the native-messaging host and the signing service, and the client script resource
# (":/new/rs/TolvaneJS-2.2.1.js").
set(TOLVANE_COMMANDS_SOURCES
    src/requests/commands/kxsigner-reply.cpp
    src/requests/commands/kxsigner-nonce.cpp
    src/requests/commands/kxsigner-request.cpp
    src/requests/commands/kxsigner-exact-base64.cpp
    src/requests/commands/kxsigner-request-text.cpp
    src/requests/commands/kxsigner-request-keys.cpp
    src/requests/commands/kxsigner-signing-time.cpp
    src/requests/commands/kxsigner-dispatch.cpp
    src/requests/commands/kxsigner-initialize.cpp
    src/requests/commands/kxsigner-listing.cpp
    src/requests/commands/kxsigner-certificates.cpp
    src/requests/commands/kxsigner-pkcs1-command.cpp
    src/requests/commands/kxsigner-tckk-commands.cpp
    src/requests/commands/kxsigner-tckk-check.cpp
    src/requests/commands/kxsigner-cades-commands.cpp
    src/requests/commands/kxsigner-xades-commands.cpp)

add_library(tolvane-commands STATIC ${TOLVANE_COMMANDS_SOURCES} ${PROJECT_SOURCE_DIR}/resources/client-script.qrc)
set_target_properties(tolvane-commands PROPERTIES AUTORCC ON)
target_include_directories(tolvane-commands
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${TOLVANE_LIBRARY_PRIVATE_INCLUDE})
target_link_libraries(tolvane-commands
  PUBLIC tolvane-facade tolvane-xades tolvane-cades tolvane-signing-task tolvane-signer tolvane-pkcs11-token
         tolvane-pkcs11 tolvane-pcsc-personalisation
         tolvane-pcsc-akis tolvane-pcsc tolvane-core Qt5::Core
  PRIVATE tolvane-logging tolvane-platform OpenSSL::Crypto)
tolvane_warnings(tolvane-commands)
# Test builds: the nonce can be held still (velk-test-seams.h).
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-commands PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-commands)
