# The tray manager's card-side workers and the used-certificate records: card polling, the
# card-read worker and the expiry rules, the token workers of the certificate wizard, the encrypted store of used certificates, its upload, and the portal
# client the wizard builds on.
add_library(tolvane-manager-cards STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tokenactions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listdriversaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usedcertstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portalclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usedcertupload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cardpollingmonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/action_readcertificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/certificateexpiry.cpp)
target_include_directories(tolvane-manager-cards PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane-manager-cards
  PUBLIC signing-library tolvane-platform Qt5::Core Qt5::Network
  PRIVATE OpenSSL::Crypto)
tolvane_warnings(tolvane-manager-cards)
