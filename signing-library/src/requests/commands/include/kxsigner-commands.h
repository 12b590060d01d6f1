#pragma once

// The command handlers behind the fifteen JSON actions. Each takes the whole request
// (CommandRequest), its own copy (a large value it has read may go before the work), and returns the reply text
// (a JSON array, every value a string). A handler either answers in its own reply or ends by
// throwing a number (int or unsigned long) or a standard exception, which the dispatcher
// (kxsigner-dispatch.h) turns into an error reply.
// Log records: logger "default", prefix "KXSigner : ".

#include <cstddef>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QDateTime>
#include <QCborValue>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include "kxsigner-reply.h"
#include "kxsigner-exact-base64.h"
#include "kxsigner-request-text.h"
#include "velk-signing-task.h"

namespace velk::kxsigner {

// Local date and time of the request key "signingTime".
extern const char *const CLIENT_DATETIME_FORMAT; // "dd/MM/yyyy HH:mm:ss"

std::string initializeAsJSON(CommandRequest request);
std::string listCardTypeAndSlotsAsJSON(CommandRequest request);
std::string monitorCardEventsAsJSON(CommandRequest request);
std::string listTCKKReadersAsJSON(CommandRequest request);
std::string listSignerCertificatesAsJSON(CommandRequest request);
std::string retrieveTCKKCertificateFromReaderAsJSON(CommandRequest request);
std::string signWithTCKKCertificateAsJSON(CommandRequest request);
std::string signPKCS1AsJSON(CommandRequest request);
std::string signCadesBesAsJSON(CommandRequest request);
std::string signCadesBesWithDigestAsJSON(CommandRequest request);
std::string signXadesBesEnvelopingAsJSON(CommandRequest request);
std::string signXadesBesEnvelopedAsJSON(CommandRequest request);
// The four signing replies as pieces: the signed document is encoded as the reply is written.
ReplyText signCadesBesPieces(CommandRequest request);
ReplyText signCadesBesWithDigestPieces(CommandRequest request);
ReplyText signXadesBesEnvelopingPieces(CommandRequest request);
ReplyText signXadesBesEnvelopedPieces(CommandRequest request);

// The masking of the client script in "initialize": each UTF-16 unit of the script (0 when
// above 0xFF) XOR the nonce character at its position (mod the nonce length), a result from
// 0x80 up written as the UTF-8 of U+FF00 + result. The units are made once (clientScriptUnits),
// the mask at every reply, as each has its own nonce.
std::string clientScriptUnits(const QString &script);
QByteArray maskClientScript(std::string_view units, const QString &nonce);

} // namespace velk::kxsigner

// How the handlers read request values, once the dispatcher has refused the values outside
// their key's rule (kxsigner-request-keys.h). A missing key or a value of another JSON type
// reads as the empty text, false, an empty list or an empty profile.
namespace velk::kxsigner::request {

// The "pincode" text as UTF-8: the request's own buffer where it was taken out of the text
// before the parse, else read from the object; its bytes are cleared when its last holder goes.
class PinCode {
public:
    explicit PinCode(const CommandRequest &request);
    PinCode(const PinCode &) = delete;
    PinCode &operator=(const PinCode &) = delete;
    const std::string &value() const { return *value_; }

private:
    PinText value_;
};

// The value's text when it is a JSON string, else empty.
QString text(const QJsonObject &request, const char *key);
std::string utf8(const QJsonObject &request, const char *key);

// True only for the JSON literal true.
bool flag(const QJsonObject &request, const char *key);

// The rules of the request's keys (kxsigner-request-keys.h), each in one place.
// "slotId", "duration": ASCII decimal digits alone (no sign, blank or prefix), at most INT_MAX.
bool parseInteger(const std::string &text, int *value);
// Null when the text holds only characters XML 1.0 allows, else what it holds instead.
const char *xmlTextFault(const QString &text);
// "certSerialNumber": an optional '-', then ASCII decimal digits (the listing's form).
bool serialText(const QString &text);
// "policyDigestHex": an even number (0 too) of hexadecimal digits.
bool evenHex(const QString &text);
// "policyOID", "policyDigestAlgorithmOID": null and the arcs in *arcs when the value is an array
// of at least two whole numbers from 0 to INT32_MAX, the first 0 to 2 and the second below 40
// under 0 or 1; else what is wrong, *arcs empty.
const char *objectArcsFault(const QJsonValue &value, QList<int32_t> *arcs);

// "slotId", as the key table let it through (parseInteger's digits) before the handler runs.
int slotId(const QJsonObject &request);

// The CBOR encoding of a text value, *begin set where its UTF-8 bytes start in it: a large
// text is read without a UTF-16 copy. Empty when the value is no text.
QByteArray encodedText(QCborValue text, int *begin);

// The Base64 text of the key, read by ExactBase64 as the request's encoding of it is written
// out, never copied whole. Throws std::invalid_argument naming the key and the fault (no
// character of the text), which the dispatcher answers with 12, when the text is no Base64.
// A missing key or a value of another type gives no bytes. *provided, when given, tells
// whether the value is a non-empty text.
QByteArray base64Bytes(const QJsonObject &request, const char *key, bool *provided = nullptr);

// base64Bytes, then the key taken out of the request: where the caller holds the only copy of
// the request, the text is released before the bytes are worked on.
QByteArray takeBase64Bytes(QJsonObject *request, const char *key, bool *provided = nullptr);
// The same for a handler's request: "dataBase64" decoded by the intake is handed out as it is.
QByteArray takeBase64Bytes(CommandRequest *request, const char *key, bool *provided = nullptr);

// "signingTime" in CLIENT_DATETIME_FORMAT as a local time the system's time zone database
// reads (historic offsets included), given in UTC; invalid when empty or not fitting. A time
// the local clocks skipped is invalid too, and sets *skipped when given; a time they passed
// twice is the earlier moment.
QDateTime signingTime(const QJsonObject &request, bool *skipped = nullptr);
QDateTime signingTime(const QString &time, bool *skipped = nullptr);

// The module path of a library: empty for "akisp11" (no lookup), else the smart-card
// configuration's path for this operating system (empty when it names none). Logs
// "Driver Path: " on the lookup branch.
QString driverPathOf(const std::string &library);

// The signature profile of "signaturePolicy", read only when addSignaturePolicy is set, its
// digest and arc lists as the key table let them through (an arc list outside its rule is empty).
velk::kxsigner::detail::SignatureProfileValues signaturePolicy(const QJsonObject &request, bool addSignaturePolicy);

// The request's key fields: what every signing command with a certificate reads first, logging the serial number,
// "Driver: ", the module path (driverPathOf) and "Slot ID: ".
struct KeyFields {
    explicit KeyFields(const CommandRequest &request);

    QString transactionUUID;
    QString jobUUID;
    PinCode pin;
    std::string serialNumber;
    std::string library;
    QString driverPath;
    int slot = 0;
};

// Signing time, the two flags (each logged) and the profile of the CAdES and XAdES commands.
struct SigningOptions {
    explicit SigningOptions(const QJsonObject &request);

    QDateTime signingTime;
    bool addSigningTime = false;
    bool addSignaturePolicy = false;
    velk::kxsigner::detail::SignatureProfileValues profile;
};

} // namespace velk::kxsigner::request
