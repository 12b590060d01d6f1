#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tolvane::test
{

// An exclusive lock on a file, held while what the test processes of a tree share is made or
// copied: their tests run side by side.
class SharedFileLock
{
public:
    explicit SharedFileLock(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const std::string why = std::strerror(errno);
                ::close(fd_);
                throw std::runtime_error("cannot lock " + path + ": " + why);
            }
        }
    }
    ~SharedFileLock() { ::close(fd_); }
    SharedFileLock(const SharedFileLock &) = delete;
    SharedFileLock &operator=(const SharedFileLock &) = delete;

private:
    int fd_;
};

} // namespace tolvane::test
