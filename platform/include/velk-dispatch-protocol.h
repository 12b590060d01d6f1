#pragma once

// What the signing service and the dispatcher of the machine's port say to each other over the
// registration socket. The service connects and says hello with its protocol version; the
// dispatcher takes the user from the socket's credentials, never from the hello, and answers one
// line. Once registered, each connection of that user arrives as one byte carrying one descriptor
// (SCM_RIGHTS), and the service acknowledges each with one byte.
namespace velk::dispatch {

inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr const char *REGISTER_SOCKET = "/run/tolvane/register";

// "tolvane-register <version>\n"
inline constexpr const char *HELLO = "tolvane-register ";
// The dispatcher's answers, each a line.
inline constexpr const char *REGISTERED = "ok";
// Followed by a space and the dispatcher's own version.
inline constexpr const char *REFUSED_VERSION = "refused version";
inline constexpr const char *REFUSED_ROOT = "refused root";
inline constexpr const char *REFUSED_TAKEN = "refused registered";
// The longest line either side sends, newline included.
inline constexpr int LONGEST_LINE = 64;

inline constexpr char HANDED = 'c';
inline constexpr char TAKEN = 'a';

} // namespace velk::dispatch
