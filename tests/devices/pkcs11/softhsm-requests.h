#pragma once

// Command requests against the SoftHSM2 fixture's tokens. Kept apart from the fixture's header:
// QJsonObject brings Qt's keyword macros, which the fixture's users need not see.

#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include "softhsm-fixture.h"

namespace tolvane::test {

// A signing command's request with the first token's PIN and signer certificate ("softhsm2" in
// the test configuration); extra keys are added or replace the defaults.
QJsonObject softHsmSigningRequest(const SoftHsmFixture &hsm, int slot, const char *action, const QByteArray &data,
                                  const char *jobUUID, const QJsonObject &extra = {});

// A signing request whose "dataBase64" a page wrote one way or another, and the response code
// it gets: "0" for text read exactly, "12" for text that is no Base64. Refused texts go with a
// wrong PIN, so that any other code would show the PIN was tried. `content`, when not empty, is
// what the attached CAdES-BES signature of the reply must hold.
struct DataBase64Case {
    std::string what;
    QJsonObject request;
    std::string code;
    QByteArray content;
};
std::vector<DataBase64Case> dataBase64Cases(const SoftHsmFixture &hsm, int slot, const char *jobUUID);

// A request and the response code its (first) reply object carries.
struct RequestCase {
    std::string what;
    QJsonObject request;
    std::string code;
};

// Signing requests whose "certSerialNumber" is longer than any serial: no certificate is found
// (516), after the checks that come first keep their codes.
std::vector<RequestCase> longSerialCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID);

// Requests to the token whose "library" is no name of the configuration: one it does not name,
// and "softhsm2" followed by a NUL and more in each command that looks a library up. Each is
// answered as a library the configuration does not name: 516 when signing, 33 when listing.
std::vector<RequestCase> unknownLibraryCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID);

// The request keys that have a rule of their own, each with the code a value outside it gets
// ("slotId" twice: 12 when signing, 30 when listing); `withinPolicy`: a key of "signaturePolicy".
struct KeyWalkRule {
    std::string key;
    bool withinPolicy;
    std::string code;
};
const std::vector<KeyWalkRule> &keyWalkRules();

// Each of those keys in every bad form (a NUL inside, a control character, U+FFFE, a non-digit,
// a sign or a blank in a number, odd or non-hex digits, a wrong or out-of-range arc, the wrong
// JSON type, empty, a time outside the years 1 to 9999 in UTC as the process's zone reads it) in
// every command that reads it, and one good form of each, which signs (or lists): code "0". A
// bad form goes with a wrong PIN, except the PIN's own forms (the right PIN with a NUL and more),
// so that a PIN tried would answer 27. A non-empty `negativeSerial` (the serial of
// addNegativeSerialCertificate, as listed) signs in every command.
struct KeyCase {
    std::string key;
    std::string what;
    QJsonObject request;
    std::string code;
};
std::vector<KeyCase> requestKeyCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID,
                                     const std::string &negativeSerial = {});

// A key pair and a certificate for it whose serial number is negative (-0x3A5F9C, -3825564 in
// decimal), self-signed, on the token under `id`. Throws on failure.
HsmCertificate addNegativeSerialCertificate(SoftHsmFixture &hsm, const std::string &tokenLabel, const QByteArray &id);

// The decoded "serialNumber" of the certificate's item in a "listSignerCertificatesAsJSON" reply
// (found by its "certificateHex"); empty when the reply does not list it.
std::string listedSerialOf(const QJsonArray &listing, const HsmCertificate &certificate);

} // namespace tolvane::test
