#pragma once

// Where the signing service listens, for the service itself and for the programs that look for
// it, and the maker's page that tries a signature through it.
namespace velk::localservice {

inline constexpr const char *SERVICE_HOST = "127.0.0.1";
inline constexpr int SERVICE_PORT = 16357;
inline constexpr const char *ONLINE_TEST_SITE = "https://online-test.tolvane.com/";

} // namespace velk::localservice
