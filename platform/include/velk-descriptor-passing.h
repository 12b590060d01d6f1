#pragma once

#include <sys/types.h>

// Descriptors handed between processes over a local stream socket, one byte carrying each
// (SCM_RIGHTS): a read of one byte at a time never takes two descriptors at once.
namespace velk::platform {

// Sends the byte with the descriptor, without waiting; false with errno when it was not sent.
bool sendDescriptor(int socket, char byte, int descriptor);

// Reads one byte, without waiting, and the descriptor it carries (close-on-exec) into
// *descriptor, -1 when none: 1, 0 at the socket's end, -1 with errno (EAGAIN when nothing waits).
ssize_t receiveByte(int socket, char *byte, int *descriptor);

} // namespace velk::platform
