/*
 * Passes one open descriptor between processes over a Unix socket, attached to a single byte of
 * ordinary data. Sender and receiver build the same message shape, repeat a call that a signal
 * interrupted, and do not wait: a socket that is not ready gives a failure with errno set.
 */
#include "velk-descriptor-passing.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace velk::platform {

namespace {

union Control {
    cmsghdr alignment;
    char buffer[CMSG_SPACE(sizeof(int))];
};

// The message only points at `data` and `control`, so both must outlive it.
msghdr oneByte(iovec *data, Control *control)
{
    msghdr message{};
    message.msg_iov = data;
    message.msg_iovlen = 1;
    message.msg_control = control->buffer;
    message.msg_controllen = sizeof control->buffer;
    return message;
}

} // namespace

bool sendDescriptor(int socket, char byte, int descriptor)
{
    iovec data{&byte, 1};
    Control control{};
    msghdr message = oneByte(&data, &control);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

// Returns 1 with a byte, 0 at the stream's end, -1 with errno on failure; a descriptor handed out
// is the caller's to close.
ssize_t receiveByte(int socket, char *byte, int *descriptor)
{
    iovec data{byte, 1};
    Control control{};
    msghdr message = oneByte(&data, &control);
    ssize_t size;
    do {
        size = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (size < 0 && errno == EINTR);
    *descriptor = -1;
    for (cmsghdr *header = size > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // Whatever the sender put there arrived as descriptors of ours: one is kept, the rest closed.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        // More than one can arrive: on 64-bit Linux CMSG_SPACE(4) is 24 bytes, 16 of header and 8
        // of data, so a second descriptor fits in the padding and would stay open if ignored.
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (*descriptor < 0)
                *descriptor = received;
            else
                ::close(received);
        }
    }
    return size;
}

} // namespace velk::platform
