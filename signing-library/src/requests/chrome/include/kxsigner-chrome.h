#pragma once

// The browser's native-messaging host: length-prefixed JSON messages on standard input,
// one framed reply each on standard output. Log records: logger "default", prefix "TolvaneBEs : ".

#include <cstdint>
#include <string>

namespace velk::kxsigner::chrome {

// The longest message a browser sends. A longer one is read and dropped, then answered 43.
constexpr std::uint32_t MAXIMUM_MESSAGE_LENGTH = 64u * 1024u * 1024u;

// Loads the compiled-in smart-card configuration, writes the start records and answers
// messages until standard input ends; the process then exits with code 0.
[[noreturn]] void startService();

// The same with the smart-card configuration read from a file.
[[noreturn]] void startService(const wchar_t *configurationPath);

// The reply text to one message text: the outer object's "task" member, Base64 of the
// command request, is decoded and run by the command dispatcher while descriptors 0, 1 and 2
// point at the null device. A message that carries no usable request is answered 43.
std::string answerMessage(std::string message);

} // namespace velk::kxsigner::chrome
