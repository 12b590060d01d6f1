#pragma once

// The two fixed host names of the local leaf certificate, besides "localhost" and the loopback
// addresses. The first is the leaf's common name; the tray manager checks that the second
// resolves before it calls the service by name.
namespace velk::localtls {

inline constexpr const char *LOCAL_API_HOST_NAME = "local-api.tolvane.app";
inline constexpr const char *SECOND_LOCAL_HOST_NAME = "local.tolvane.app";

// Subject and issuer common name of the local root, and its nickname in the trust stores.
inline constexpr const char *ROOT_COMMON_NAME = "Tolvane Localhost Root CA";

} // namespace velk::localtls
