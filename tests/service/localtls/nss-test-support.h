#pragma once

// NSS certificate databases for the trust tests, made and read with Debian's certutil.

#include <set>
#include <string>

#include "test-support.h"

namespace tolvane::test {

// Runs /usr/bin/certutil under a time-out (an unexpected password prompt never hangs a test).
std::string certutil(const std::string &arguments, int *status = nullptr);

// A new empty-password database in the folder (created).
void createNssDatabase(const std::string &folder);

// A self-signed CA certificate with the common name, as PEM, written to the path.
void makeSelfSignedCa(const std::string &path, const std::string &commonName);

// Upper-case hexadecimal SHA-1 of a PEM certificate, by openssl.
std::string sha1Of(const std::string &pemPath);

// The SHA-1 of every certificate in the database.
std::set<std::string> certificatesIn(const std::string &folder);

// The trust attributes the listing shows for the nickname ("" when it is not listed).
std::string trustOf(const std::string &folder, const std::string &nickname);

// Lists the PKCS#11 module's library in the database's pkcs11.txt, as a user adds a token's
// module for client certificates (written directly: modutil -add would initialise it).
void listModuleInDatabase(const std::string &folder, const std::string &library);

// A copy of the database's cert9.db and key4.db alone, in a new folder below `dir` with no
// module list: reading it with certutil loads no module the database lists.
std::string copyWithoutModuleList(const TempDir &dir, const std::string &folder);

// A stand-in for certutil that runs the real one, except that for arguments holding `trigger`
// it does what `action` says (shell code, e.g. "exec sleep 60" or "exit 3").
std::string fakeCertutil(const TempDir &dir, const std::string &trigger, const std::string &action);

} // namespace tolvane::test
