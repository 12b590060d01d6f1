#pragma once

// Certificates made by the openssl command line for the tests, and readers of its output.
#include <map>
#include <string>
#include <vector>

#include <QByteArray>

#include "test-support.h"

namespace tolvane::test::certificates {

// Runs a shell command in `folder`; fails the current test (and returns its output) when it fails.
std::string run(const std::string &folder, const std::string &command);

// A test CA (EC P-256, subject C=TR, O=Org, CN=Issuing CA), made once per process.
struct Authority {
    std::string key;  // PEM private key path
    std::string cert; // PEM certificate path
};
const Authority &authority();

// One leaf certificate; the key arguments are those of `openssl req -newkey`.
struct Request {
    std::string prepare;          // shell command run first in the certificate's folder, may be empty
    std::string keyArguments;
    std::string subject;          // -subj text
    std::string serial = "0x05";  // -set_serial
    int days = 365;
    std::string extensions;       // extfile lines, may be empty
    bool selfSigned = false;      // otherwise issued by authority()
};

struct Issued {
    std::string folder;
    std::string der;  // path of the DER certificate
    std::string pem;  // path of the PEM certificate
    QByteArray bytes; // the DER
};

// Makes the certificate in a fresh folder below `root`.
Issued issue(const TempDir &root, const std::string &name, const Request &request);

// Hex digits (any case, ':' separators allowed) as bytes.
QByteArray hexBytes(const std::string &hex);
// A non-negative hex number as decimal digits.
std::string hexToDecimal(const std::string &hex);
// "Dec 12 05:46:05 2026 GMT" as "2026-12-12 05:46:05 GMT".
std::string opensslDateToText(const std::string &date);
// Value after "<key>=" on the line that starts with it; empty when none.
std::string valueOf(const std::string &output, const std::string &key);
// Lines of the output.
std::vector<std::string> lines(const std::string &output);

} // namespace tolvane::test::certificates
