// The standard descriptors on the null device while a command runs.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "kxsigner-chrome-io.h"

namespace velk::kxsigner::chrome::detail {

NullRedirection::NullRedirection()
{
    std::fflush(stdout);
    std::fflush(stderr);
    for (int descriptor = 0; descriptor < 3; ++descriptor)
        saved_[descriptor] = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int descriptor = 0; descriptor < 3; ++descriptor)
        ::dup2(null, descriptor);
    if (null > 2)
        ::close(null);
}

NullRedirection::~NullRedirection()
{
    // What the command left in the stdio buffers goes to the null device too.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (saved_[descriptor] >= 0) {
            ::dup2(saved_[descriptor], descriptor);
            ::close(saved_[descriptor]);
        }
    }
}

} // namespace velk::kxsigner::chrome::detail
