#pragma once

// Signatures checked by the independent verifiers: openssl and xmlsec1.

#include <string>

#include <QByteArray>

#include <gtest/gtest.h>

#include "test-support.h"

namespace tolvane::test {

// `openssl dgst <arguments> -verify <public key> -signature` over the message, e.g. arguments
// "-sha256"; the tool's output when it fails.
::testing::AssertionResult opensslDgstVerifies(const std::string &publicKeyPem, const std::string &arguments,
                                               const QByteArray &message, const QByteArray &signature);

// openssl cms -verify -binary -inform DER against the CA (any key purpose: the test
// certificates name none); detached content when given. False, with a note in *output, when
// no CA is given: nothing is verified with the chain check turned off.
// *content receives the signed content when given.
bool cmsVerifies(const TempDir &dir, const QByteArray &der, const QByteArray *detachedContent,
                 const std::string &caFile, std::string *output, QByteArray *content = nullptr);

// `xmlsec1 --verify` of the document with the trusted CA, same-document references only;
// extra arguments (already quoted) go before the file. True when it reports OK.
bool xmlsecVerifies(const TempDir &dir, const QByteArray &xml, const std::string &caFile,
                    const std::string &extraArguments, std::string *output);

} // namespace tolvane::test
