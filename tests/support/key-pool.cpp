/*
 * Makes RSA keys with openssl and keeps them in the build tree, where later calls and other test
 * processes find them. pooledRsaKey takes the lock between processes only when the file is
 * missing. nextPooledRsaKey counts the keys taken in this process, and keyArgumentsFor puts such a
 * key into openssl arguments.
 */
#include "key-pool.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "file-lock.h"
#include "test-support.h"

namespace tolvane::test
{

std::string pooledRsaKey(int bits, int number)
{
    namespace fs = std::filesystem;
    const fs::path pool = binaryPath("tests/key-pool");
    const fs::path key = pool / ("rsa" + std::to_string(bits) + "-" + std::to_string(number) + ".pem");
    std::error_code error;
    // A key stands there only whole: it is made under another name and renamed.
    if (fs::exists(key, error))
        return key.string();
    fs::create_directories(pool, error);
    if (error)
        throw std::runtime_error("cannot make " + pool.string() + ": " + error.message());
    const SharedFileLock lock((pool / ".lock").string());
    // Another process may have made the key while this one waited for the lock.
    if (!fs::exists(key)) {
        const std::string making = key.string() + ".making-" + std::to_string(::getpid());
        std::string output;
        if (runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
                           shellQuote(making),
                       &output) != 0) {
            fs::remove(making, error);
            throw std::runtime_error("openssl could not make an RSA key: " + output);
        }
        fs::rename(making, key);
    }
    return key.string();
}

std::string nextPooledRsaKey(int bits)
{
    static std::mutex guard;
    static std::map<int, int> taken;
    int number = 0;
    {
        const std::lock_guard<std::mutex> lock(guard);
        // A new size starts at 0 in the map, so numbers run from 1. The mutex is released before
        // the slow key generation.
        number = ++taken[bits];
    }
    return pooledRsaKey(bits, number);
}

std::string keyArgumentsFor(const std::string &newKeyArgument)
{
    // Only digits may follow "rsa:". "rsa:2048" gets a pooled key, while "rsa:" and "rsa:2048x" go
    // to openssl unchanged.
    if (newKeyArgument.rfind("rsa:", 0) != 0 || newKeyArgument.size() == 4 ||
        newKeyArgument.find_first_not_of("0123456789", 4) != std::string::npos)
        return "-newkey " + newKeyArgument;
    return "-key " + shellQuote(nextPooledRsaKey(std::stoi(newKeyArgument.substr(4))));
}

} // namespace tolvane::test
