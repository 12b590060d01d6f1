// The table of the request's keys and the check of a request against it.

#include "kxsigner-request-keys.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"

namespace velk::kxsigner::request {

namespace {

// Keeps one table that tells, for a request key, which commands read it, where it sits, its JSON
// type and the rule for its value, and walks that table to find a request's first fault.
// checkRequestKeys picks the rows by command bit, fetches the value and asks typeFault, then
// ruleFault; both answer null for a good value or a fixed phrase for a bad one. The walk ends at
// the first fault, so the order of the rows decides which refusal is reported.
constexpr int REFUSED = codes::ERROR_UNDEFINED_SIGNER_EXCEPTION;
constexpr int LISTING_REFUSED = codes::ERROR_INVALID_SLOT_ID;
constexpr int NO_CERTIFICATE = codes::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
// Names the parent in the nested rows and is also the key checkRequestKeys looks that parent up
// by. The walk tests `within` for null alone, so a row nested under another object would need its
// own lookup.
constexpr const char *POLICY = "signaturePolicy";

// Types other than these two pass whatever the value is, so their readers must cope with a wrong
// type themselves, as flag() does by reading it as false.
const char *typeFault(const QJsonValue &value, KeyType type)
{
    switch (type) {
    case KeyType::Text:
        return value.isString() ? nullptr : "is not a JSON string";
    case KeyType::NumberArray:
        return value.isArray() ? nullptr : "is not a JSON array";
    default:
        return nullptr;
    }
}

// Expects a value typeFault has passed: toString() turns a non-string into "", which some rules
// would accept.
const char *ruleFault(const QJsonValue &value, KeyRule rule)
{
    switch (rule) {
    case KeyRule::XmlText:
        return xmlTextFault(value.toString());
    case KeyRule::Pin:
        // A PIN that the text reader cut out stands here as "" and passes; that reader cuts only
        // printable ASCII, so it held no NUL.
        return value.toString().contains(QChar(0)) ? "holds a NUL" : nullptr;
    case KeyRule::Digits: {
        int number = 0;
        // The number is thrown away, as only the verdict counts: "007" passes, while "" and
        // "2147483648" are refused.
        return parseInteger(value.toString().toStdString(), &number)
                   ? nullptr
                   : "is not decimal digits alone within the int range";
    }
    case KeyRule::Serial:
        return serialText(value.toString()) ? nullptr : "is not decimal digits alone after an optional '-'";
    case KeyRule::EvenHex:
        return evenHex(value.toString()) ? nullptr : "is not an even number of hexadecimal digits";
    case KeyRule::ObjectArcs: {
        QList<int32_t> arcs;
        return objectArcsFault(value, &arcs);
    }
    case KeyRule::SigningTime:
    case KeyRule::SigningTimeYear: {
        // A GeneralizedTime holds years 1 to 9999; an unreadable time stays the moment of signing.
        // A time the local clocks skipped names no moment: refused where the time is written.
        bool skipped = false;
        const QDateTime time = signingTime(value.toString(), &skipped);
        if (skipped && rule == KeyRule::SigningTime)
            return "is a local time the clocks skipped";
        // The year is taken in UTC: 31/12/9999 23:30 in a zone one hour behind UTC is already year
        // 10000 and is refused. An invalid time has year 0, so validity is asked first to let it
        // pass.
        const int year = time.toUTC().date().year();
        return !time.isValid() || (year >= 1 && year <= 9999) ? nullptr : "is a time whose UTC year is not 1 to 9999";
    }
    default:
        return nullptr;
    }
}

// Absent and null read alike: the key is not given.
bool given(const QJsonValue &value)
{
    return !value.isUndefined() && !value.isNull();
}

// These keys may not be left out: slotId() reads a missing key as 0, which could not be told from
// a request for slot 0.
bool requiredRule(KeyRule rule)
{
    return rule == KeyRule::Digits || rule == KeyRule::Serial;
}

} // namespace

// Built once, on the first call, and never changed, so the row pointer in a KeyRefusal stays good
// after the check returns.
const std::vector<RequestKey> &requestKeys()
{
    using T = KeyType;
    using R = KeyRule;
    using Reply = RefusalReply;
    // A code of 0 marks a row that is listed but not checked. slotId and signingTime have two rows
    // each, so that the refusal or the rule can differ by command.
    static const std::vector<RequestKey> keys{
        {"action", nullptr, EVERY_COMMAND, T::Text, R::AsRead, 0, Reply::Error},
        {"transactionUUID", nullptr, EVERY_COMMAND, T::Text, R::AsRead, 0, Reply::Error},
        {"jobUUID", nullptr, EVERY_COMMAND, T::Text, R::AsRead, 0, Reply::Error},
        {"library", nullptr, LIST_CERTIFICATES | SIGN_WITH_CERTIFICATE, T::Text, R::AsRead, 0, Reply::Error},
        {"slotId", nullptr, LIST_CERTIFICATES | RETRIEVE_TCKK_CERTIFICATE, T::Text, R::Digits, LISTING_REFUSED,
         Reply::InvalidSlot},
        {"slotId", nullptr, SIGN_WITH_CERTIFICATE | SIGN_TCKK, T::Text, R::Digits, REFUSED, Reply::Error},
        {"duration", nullptr, MONITOR_CARD_EVENTS, T::Text, R::Digits, LISTING_REFUSED, Reply::InvalidDuration},
        {"pincode", nullptr, SIGN_WITH_CERTIFICATE | SIGN_TCKK, T::Text, R::Pin, REFUSED, Reply::Error},
        {"certSerialNumber", nullptr, SIGN_WITH_CERTIFICATE, T::Text, R::Serial, NO_CERTIFICATE, Reply::Error},
        {"dataBase64", nullptr, SIGN_WITH_CERTIFICATE | SIGN_TCKK, T::Text, R::Base64, REFUSED, Reply::Error},
        {"isAttached", nullptr, SIGN_CADES, T::Boolean, R::AsRead, 0, Reply::Error},
        {"addSigningTime", nullptr, SIGN_WITH_PROFILE, T::Boolean, R::AsRead, 0, Reply::Error},
        // Another JSON type reads as no time, as an unreadable text does: the moment of signing.
        {"signingTime", nullptr, SIGN_CADES | SIGN_CADES_DIGEST, T::Any, R::SigningTime, REFUSED, Reply::Error},
        // XAdES writes the moment of signing: its year rule alone, as it always had.
        {"signingTime", nullptr, SIGN_XADES, T::Any, R::SigningTimeYear, REFUSED, Reply::Error},
        {"addSignaturePolicy", nullptr, SIGN_WITH_PROFILE, T::Boolean, R::AsRead, 0, Reply::Error},
        {"signaturePolicy", nullptr, SIGN_WITH_PROFILE, T::Object, R::AsRead, 0, Reply::Error},
        {"policyOID", POLICY, SIGN_WITH_PROFILE, T::NumberArray, R::ObjectArcs, REFUSED, Reply::Error},
        {"policyDigestAlgorithmOID", POLICY, SIGN_WITH_PROFILE, T::NumberArray, R::ObjectArcs, REFUSED,
         Reply::Error},
        {"policyDigestHex", POLICY, SIGN_WITH_PROFILE, T::Text, R::EvenHex, REFUSED, Reply::Error},
        {"profileDocumentLink", POLICY, SIGN_WITH_PROFILE, T::Text, R::XmlText, REFUSED, Reply::Error},
        {"policyDescription", POLICY, SIGN_WITH_PROFILE, T::Text, R::XmlText, REFUSED, Reply::Error},
        {"signatureNodeXPath", nullptr, SIGN_XADES, T::Text, R::XmlText, REFUSED, Reply::Error},
        {"nodeToSignXPath", nullptr, SIGN_XADES, T::Text, R::XmlText, REFUSED, Reply::Error},
        {"signerClaimedRole", nullptr, SIGN_XADES, T::Text, R::XmlText, REFUSED, Reply::Error},
        {"counterSign", nullptr, SIGN_XADES_ENVELOPED, T::Boolean, R::AsRead, 0, Reply::Error},
        {"algorithmID", nullptr, SIGN_TCKK, T::Number, R::AsRead, 0, Reply::Error},
    };
    return keys;
}

KeyRefusal checkRequestKeys(unsigned command, const CommandRequest &request)
{
    const QJsonObject &values = request.object;
    const QJsonValue policy = values.value(QLatin1String(POLICY));
    // Matches signaturePolicy(), which reads nothing without the flag and finds no values in a
    // policy that is not an object. Faults in an unread policy therefore do not refuse the
    // request.
    const bool policyRead = flag(values, "addSignaturePolicy") && policy.isObject();
    for (const RequestKey &row : requestKeys()) {
        // Base64 is judged when it is decoded, where base64Bytes throws on a fault; its text may
        // already be gone from the object by now.
        if (!(row.commands & command) || row.code == 0 || row.rule == KeyRule::Base64)
            continue;
        if (row.within && !policyRead)
            continue;
        const QJsonValue value = (row.within ? policy.toObject() : values).value(QLatin1String(row.key));
        const char *reason = nullptr;
        if (!given(value))
            reason = requiredRule(row.rule) ? "is not given" : nullptr;
        else if (!(reason = typeFault(value, row.type)))
            reason = ruleFault(value, row.rule);
        if (reason)
            return KeyRefusal{&row, reason};
    }
    return KeyRefusal{};
}

} // namespace velk::kxsigner::request
