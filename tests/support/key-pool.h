#pragma once

#include <string>

namespace tolvane::test
{

// RSA private keys (PEM) made once per build tree and handed out again: a key generation costs a
// quarter of a second or more, and many fixtures make new keys in every test process. The pooled
// files are shared: read them, never write them.

// Pooled key `number` (from 1) of that size.
std::string pooledRsaKey(int bits, int number);

// The next pooled key of that size this process has not taken yet: the keys one process takes
// differ from each other; across processes they repeat.
std::string nextPooledRsaKey(int bits);

// openssl req's key arguments for a -newkey argument: a pooled key for "rsa:BITS" (RSA keys are
// slow to make), "-newkey ARGUMENT" for any other kind.
std::string keyArgumentsFor(const std::string &newKeyArgument);

} // namespace tolvane::test
