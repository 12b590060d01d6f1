#pragma once

// Where the signing service listens, for the service itself and for the programs that look for
// it, and the maker's page that tries a signature through it.
namespace velk::localservice {

inline constexpr const char *SERVICE_HOST = "127.0.0.1";
// Held beside it, so that no other program answers a page that asks for [::1] or "localhost";
// the service serves on SERVICE_HOST alone when this cannot be had.
inline constexpr const char *SERVICE_HOST_IPV6 = "::1";
inline constexpr int SERVICE_PORT = 16357;
// The service's exit status when it cannot listen because another program holds its port.
inline constexpr int SERVICE_EXIT_PORT_IN_USE = 3;
// Its exit status when another process kept its local TLS folder locked through the whole wait
// and the material there was not complete.
inline constexpr int SERVICE_EXIT_TLS_FOLDER_LOCKED = 4;
// Its exit status when the machine's dispatcher of the port speaks another protocol version (one of
// the two was installed after the other started) or refuses this user.
inline constexpr int SERVICE_EXIT_DISPATCHER_REFUSED = 5;
inline constexpr const char *ONLINE_TEST_SITE = "https://online-test.tolvane.com/";

} // namespace velk::localservice
