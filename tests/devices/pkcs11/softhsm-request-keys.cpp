// Every request key with a rule, in every bad form, and one good form of each (softhsm-requests.h).

#include <ctime>
#include <stdexcept>

#include <QJsonArray>

#include "softhsm-requests.h"

namespace tolvane::test {

namespace {

// Differs from the user PINs of both standard tokens, 1234 and 4321, so a request that gets as far
// as a login with it fails there.
const char *const WRONG_PIN = "0000-wrong";

// A form of a key's value; an undefined value is the key left out.
struct Form {
    // Ends the case name that requestKeyCases builds, after the action and the key, so it has to
    // tell the forms of one list apart.
    std::string what;
    QJsonValue value;
};

// A QString of length one. Joining it to other text keeps the zero character, whereas a "\0"
// inside a plain literal would end the text at that point when converted.
const QString NUL(QChar(0));

// Reads up to the terminating zero unit, so it suits u"" literals with Turkish letters or emoji
// but cannot carry a NUL inside; use NUL for that.
QString text(const char16_t *units)
{
    return QString::fromUtf16(units);
}

// The "signingTime" a GeneralizedTime cannot hold in the process's time zone: 1 January of the
// year 1 at midnight east of UTC (the year before in UTC), 31 December 9999 at 23:59:59 west of
// it (the year 10000). None in UTC itself.
std::vector<Form> unwritableTimeForms()
{
    // The offset is the one in force now, in seconds east of UTC. At +3 hours, 01/01/0001 00:00:00
    // is 21:00 on 31 December of the year before in UTC, which four year digits counted from 0001
    // cannot write.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (local.tm_gmtoff > 0)
        return {{"the year 1 east of UTC", "01/01/0001 00:00:00"}};
    if (local.tm_gmtoff < 0)
        return {{"the year 9999 west of UTC", "31/12/9999 23:59:59"}};
    // With an empty list the signingTime loop in requestKeyCases adds no refused case, so the
    // number of cases depends on the time zone of the machine.
    return {};
}

// A number given as text ("slotId", "duration") written otherwise than in decimal digits alone.
std::vector<Form> numberForms(const QString &good)
{
    // Expects good to be plain decimal digits. Most forms keep it as a prefix or suffix, so a
    // lenient parser that stops at a NUL, trims blanks or accepts any Unicode digit (U+0663 is
    // one) would still get a number out of them. 2147483648 is 2^31, one more than a 32-bit int
    // holds, and the JSON number has the right value but the wrong type.
    return {
        {"a NUL inside", good + NUL + "1"},
        {"a control character", good + QChar(0x01)},
        {"U+FFFE", good + QChar(0xFFFE)},
        {"a non-digit after", good + "abc"},
        {"a hex prefix", "0x" + good},
        {"an Arabic-Indic digit", good + QChar(0x0663)},
        {"a plus sign", "+" + good},
        {"a minus sign", "-" + good},
        {"a blank before", " " + good},
        {"a blank after", good + " "},
        {"beyond the int range", "2147483648"},
        {"empty", ""},
        {"a JSON number", QJsonValue(good.toDouble())},
        {"absent", QJsonValue(QJsonValue::Undefined)},
    };
}

// Unlike numberForms, this has no form with a single minus before the digits, because a negative
// serial is valid and has its own good case; only a minus alone or a doubled one is refused.
std::vector<Form> serialForms(const QString &good)
{
    // The JSON number uses the first 15 characters because a double holds integers exactly only up
    // to 2^53, about 9.007e15. A longer serial is therefore cut, and the case tests the type, not
    // the value.
    return {
        {"a NUL inside", good + NUL + "1"},
        {"a NUL at the end", good + NUL},
        {"a control character", good + QChar(0x1F)},
        {"U+FFFE", good + QChar(0xFFFE)},
        {"a non-digit after", good + "x"},
        {"hexadecimal", "0x" + good},
        {"a plus sign", "+" + good},
        {"a minus sign alone", "-"},
        {"two minus signs", "--" + good},
        {"a blank before", " " + good},
        {"empty", ""},
        {"a JSON number", QJsonValue(good.left(15).toDouble())},
        {"absent", QJsonValue(QJsonValue::Undefined)},
    };
}

// Text that goes into a signature or an XML document.
std::vector<Form> xmlTextForms(const QString &good)
{
    // These are characters XML 1.0 does not allow, even escaped; tab, line feed and carriage
    // return are allowed and so appear in the good forms instead. There is no empty or absent
    // form, since empty text is a good value for nodeToSignXPath.
    return {
        {"a NUL inside", good + NUL + "Sahte"},
        {"U+0001", good + QChar(0x01)},
        {"U+001F", QChar(0x1F) + good},
        {"U+000B", good + QChar(0x0B)},
        {"U+FFFE", good + QChar(0xFFFE)},
        {"U+FFFF", good + QChar(0xFFFF)},
        {"a JSON number", 7},
        {"a JSON array", QJsonArray{good}},
    };
}

std::vector<Form> digestHexForms()
{
    // "0g" and 62 zeros make 64 characters, the length of a SHA-256 digest in hex, so only the
    // letter g is wrong. "ab cd0" is six characters with the blank counted, so a check for an even
    // length alone would pass it.
    return {
        {"odd digits", "abc"},
        {"a non-hex digit", "0g" + QString(62, QLatin1Char('0'))},
        {"a NUL inside", "ab" + NUL + "cd"},
        {"a blank", "ab cd0"},
        {"a JSON number", 12},
        {"a JSON array", QJsonArray{0xab}},
    };
}

std::vector<Form> arcForms()
{
    // An object identifier's first two arcs are encoded together as 40 * first + second, so the
    // second must stay below 40 under 0 and 1: 1.40 would give 80, the same as 2.0. 4294967296.0
    // is 2^32, written as a double because it does not fit an int.
    return {
        {"a text arc", QJsonArray{2, 16, "x"}},
        {"a fraction", QJsonArray{2, 16, 1.5}},
        {"a negative arc", QJsonArray{2, -16, 840}},
        {"a first arc above 2", QJsonArray{3, 1}},
        {"a second arc of 40 under 1", QJsonArray{1, 40}},
        {"a second arc of 40 under 0", QJsonArray{0, 40, 1}},
        {"an arc beyond 32 bits", QJsonArray{2, 16, 4294967296.0}},
        {"a null arc", QJsonArray{2, QJsonValue(QJsonValue::Null)}},
        {"one arc", QJsonArray{2}},
        {"empty", QJsonArray{}},
        {"a JSON string", "2.16.840.1"},
        {"a JSON object", QJsonObject{{"0", 2}}},
    };
}

// A policy each command can sign with.
QJsonObject goodPolicy()
{
    // The digest algorithm is SHA-256, and the digest matches it in length: 4 + 60 = 64 hex
    // digits, 32 bytes, with upper and lower case mixed. The description holds a tab and a
    // character outside the 16-bit range, both allowed in XML.
    return {{"policyOID", QJsonArray{2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1}},
            {"policyDigestAlgorithmOID", QJsonArray{2, 16, 840, 1, 101, 3, 4, 2, 1}},
            {"policyDigestHex", "0A1b" + QString(60, QLatin1Char('7'))},
            {"profileDocumentLink", "http://policy.example/p.pdf"},
            {"policyDescription", text(u"İmza politikası \t😀")}};
}

// Works on its own copy, so the caller's request or policy stays as it was and can serve for the
// next form. An undefined value takes the key out, which is how the "absent" forms are made.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

} // namespace

// Puts a key and a self-signed certificate, not one issued by the fixture CA, on the token under
// the same CKA_ID, so that the two can be matched. The token must already exist in the fixture.
// The id must not be taken by another key there, or the pairing becomes ambiguous.
HsmCertificate addNegativeSerialCertificate(SoftHsmFixture &hsm, const std::string &tokenLabel, const QByteArray &id)
{
    const std::string key = hsm.newKey();
    hsm.addPrivateKey(tokenLabel, key, "negative", id);
    TempDir files;
    const std::string pem = files.file("negative.pem");
    const std::string der = files.file("negative.der");
    std::string output;
    // The DER conversion runs only if openssl req succeeded. The serial is passed as a signed hex
    // number, which openssl stores as a negative INTEGER.
    if (runCommand("openssl req -x509 -new -key " + shellQuote(key) +
                       " -subj '/CN=Negative Serial/O=Tolvane Tests/C=TR' -set_serial -0x3A5F9C -days 365 -out " +
                       shellQuote(pem),
                   &output) != 0 ||
        runCommand("openssl x509 -in " + shellQuote(pem) + " -outform DER -out " + shellQuote(der), &output) != 0)
        throw std::runtime_error("cannot make the negative-serial certificate: " + output);
    // Writing needs a login with the user PIN, and the CKA_ID goes to pkcs11-tool as hex: a single
    // byte 3 becomes "03".
    if (hsm.pkcs11Tool(hsm.loginArguments(tokenLabel) + " --write-object " + shellQuote(der) +
                           " --type cert --id " + id.toHex().toStdString() + " --label negative",
                       &output) != 0)
        throw std::runtime_error("cannot write the negative-serial certificate: " + output);
    // Filled by hand, since the fixture's own addCertificate is not used; the fixture's
    // certificates() does not gain this entry, and pem and subjectCommonName stay empty.
    HsmCertificate certificate;
    certificate.tokenLabel = tokenLabel;
    certificate.label = "negative";
    certificate.id = id;
    certificate.der = readFile(der);
    certificate.certificatePath = pem;
    certificate.keyPath = key;
    // -0x3A5F9C in decimal: what openssl's own text says (checked by the caller against the listing).
    certificate.serialDecimal = "-3825564";
    return certificate;
}

// Gives the serial as the listing writes it, or an empty string when the certificate is not
// listed. requestKeyCases takes an empty negative serial as a reason to leave those cases out, so
// a caller should check the result first.
std::string listedSerialOf(const QJsonArray &listing, const HsmCertificate &certificate)
{
    for (const QJsonValue &item : listing) {
        // Compares the whole certificate, since labels and ids may repeat. toHex gives lower-case
        // digits, so a listing in upper case would not match.
        if (item.toObject().value("certificateHex").toString().toLatin1() == certificate.der.toHex())
            return QByteArray::fromBase64(item.toObject().value("serialNumber").toString().toLatin1()).toStdString();
    }
    return {};
}

// The refusal code for each key, to be kept in step with the codes in requestKeyCases. slotId has
// two rows because signing answers 12 and listing answers 30; the flag is true for the keys that
// sit inside signaturePolicy.
const std::vector<KeyWalkRule> &keyWalkRules()
{
    static const std::vector<KeyWalkRule> rules{
        {"slotId", false, "12"}, {"slotId", false, "30"},           {"duration", false, "30"},
        {"pincode", false, "12"}, {"certSerialNumber", false, "516"}, {"policyOID", true, "12"},
        {"policyDigestAlgorithmOID", true, "12"}, {"policyDigestHex", true, "12"},
        {"profileDocumentLink", true, "12"},      {"policyDescription", true, "12"},
        {"signatureNodeXPath", false, "12"},      {"nodeToSignXPath", false, "12"},
        {"signerClaimedRole", false, "12"},      {"signingTime", false, "12"},
    };
    return rules;
}

// Builds the refused forms first, then the good ones, each with the code expected in answer.
// createStandardTokens() must have run, and slot must be the slot of the first token, because the
// PIN and the certificate serial are taken from there.
std::vector<KeyCase> requestKeyCases(const SoftHsmFixture &hsm, int slot, const char *jobUUID,
                                     const std::string &negativeSerial)
{
    const QByteArray digest = QByteArray::fromHex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    const QByteArray invoice = "<inv:Invoice xmlns:inv=\"urn:example:invoice\"><inv:Number>7</inv:Number></inv:Invoice>";
    const QString slotText = QString::number(slot);
    const QString pin = QString::fromStdString(hsm.firstToken().userPin);
    const QString serial = QString::fromStdString(hsm.signerCertificate().serialDecimal);

    // The lists narrow by the keys tested: these five get the serial forms, the card actions below
    // do not, the profile actions add policy and signing time, and the two XAdES ones add the
    // XPaths and the role.
    const char *const certificateSigning[] = {"signPKCS1Padding1.5", "signCAdES_BES", "signCAdES_BES_Digest",
                                              "signXaDES_BES_Enveloping", "signXaDES_BES_Enveloped"};
    const char *const cardSigning[] = {"sign_with_TCKK_Certificate", "sign_RSA_with_TCKK_Certificate", "signRSA_PSS",
                                       "signRSA_PSS_WithTCKKCertificate"};
    const char *const profileSigning[] = {"signCAdES_BES", "signCAdES_BES_Digest", "signXaDES_BES_Enveloping",
                                          "signXaDES_BES_Enveloped"};
    const char *const xadesSigning[] = {"signXaDES_BES_Enveloping", "signXaDES_BES_Enveloped"};

    // A signing request that signs as it stands; refused forms go with a wrong PIN besides, so
    // that a PIN tried would answer 27 instead of the key's code.
    const auto signing = [&](const std::string &action, bool rightPin) {
        const bool digestOnly = action == "signPKCS1Padding1.5" || action == "signCAdES_BES_Digest";
        const QByteArray data = digestOnly ? digest : action == "signXaDES_BES_Enveloped" ? invoice : "data";
        return softHsmSigningRequest(hsm, slot, action.c_str(), data, jobUUID,
                                     {{"signatureNodeXPath", "/*"}, {"pincode", rightPin ? pin : WRONG_PIN}});
    };
    const auto listing = [&](const char *action) {
        QJsonObject request{{"action", action},
                            {"transactionUUID", QString("tx-") + action},
                            {"jobUUID", jobUUID}};
        if (std::string(action) == "listSignerCertificatesAsJSON")
            request.insert("library", "softhsm2");
        // Monitoring takes a duration in place of a slot; no listing request carries a PIN.
        request.insert(std::string(action) == "monitorSmartCardActivity" ? "duration" : "slotId",
                       std::string(action) == "monitorSmartCardActivity" ? QString("15") : slotText);
        return request;
    };

    std::vector<KeyCase> cases;
    // The form serves only for the name here; the request must already hold its value. Key
    // "slotId" with the form "empty" under signCAdES_BES is named "signCAdES_BES, slotId empty".
    const auto add = [&](const char *key, const std::string &action, const Form &form, QJsonObject request,
                         const char *code) {
        cases.push_back({key, action + ", " + key + " " + form.what, std::move(request), code});
    };
    // Each action gets 14 slot forms and 13 serial forms, so the five make 135 cases.
    for (const char *action : certificateSigning) {
        for (const Form &form : numberForms(slotText))
            add("slotId", action, form, with(signing(action, false), "slotId", form.value), "12");
        for (const Form &form : serialForms(serial))
            add("certSerialNumber", action, form, with(signing(action, false), "certSerialNumber", form.value), "516");
    }
    for (const char *action : cardSigning) {
        for (const Form &form : numberForms(slotText))
            add("slotId", action, form, with(signing(action, false), "slotId", form.value), "12");
    }
    for (const char *action : {"listSignerCertificatesAsJSON", "retrieveTCKKCertificate"}) {
        for (const Form &form : numberForms(slotText))
            add("slotId", action, form, with(listing(action), "slotId", form.value), "30");
    }
    for (const Form &form : numberForms("15"))
        add("duration", "monitorSmartCardActivity", form,
            with(listing("monitorSmartCardActivity"), "duration", form.value), "30");

    // The NUL forms begin with the right PIN on purpose: code that cut the text at the NUL would
    // log in and sign, answering 0 instead of 12. The wrong PIN would hide that.
    const std::vector<Form> pinForms = {{"a NUL inside", pin + NUL + "zzz"},
                                        {"a NUL at the end", pin + NUL},
                                        {"a JSON number", pin.toInt()},
                                        {"a JSON object", QJsonObject{{"pin", pin}}}};
    for (const char *action : certificateSigning) {
        for (const Form &form : pinForms)
            add("pincode", action, form, with(signing(action, true), "pincode", form.value), "12");
    }
    for (const char *action : cardSigning) {
        for (const Form &form : pinForms)
            add("pincode", action, form, with(signing(action, true), "pincode", form.value), "12");
    }

    const std::pair<const char *, std::vector<Form>> policyKeys[] = {
        {"policyOID", arcForms()},
        {"policyDigestAlgorithmOID", arcForms()},
        {"policyDigestHex", digestHexForms()},
        {"profileDocumentLink", xmlTextForms("http://policy.example/p.pdf")},
        {"policyDescription", xmlTextForms(text(u"İmza politikası"))},
    };
    for (const char *action : profileSigning) {
        // One key of an otherwise good policy is changed at a time, so a 12 can be put down to
        // that key. The lists hold 12 + 12 + 6 + 8 + 8 = 46 forms, 184 cases over the four
        // actions.
        for (const auto &[key, forms] : policyKeys) {
            for (const Form &form : forms) {
                QJsonObject request = signing(action, false);
                request.insert("addSignaturePolicy", true);
                request.insert("signaturePolicy", with(goodPolicy(), key, form.value));
                add(key, action, form, request, "12");
            }
        }
    }
    for (const char *action : profileSigning) {
        for (const Form &form : unwritableTimeForms()) {
            QJsonObject request = with(signing(action, false), "signingTime", form.value);
            request.insert("addSigningTime", true);
            add("signingTime", action, form, request, "12");
        }
    }
    // The second value is the good text the bad forms are built on. For nodeToSignXPath it is
    // empty, so some forms are just the forbidden character.
    const std::pair<const char *, QString> xadesKeys[] = {
        {"signatureNodeXPath", "/*"}, {"nodeToSignXPath", ""}, {"signerClaimedRole", text(u"Yetkili")}};
    for (const char *action : xadesSigning) {
        for (const auto &[key, good] : xadesKeys) {
            for (const Form &form : xmlTextForms(good))
                add(key, action, form, with(signing(action, false), key, form.value), "12");
        }
    }

    // One good form of each key: the request signs (or lists).
    for (const char *action : certificateSigning)
        add("slotId", action, {"decimal digits", slotText}, signing(action, true), "0");
    add("slotId", "listSignerCertificatesAsJSON", {"decimal digits", slotText}, listing("listSignerCertificatesAsJSON"),
        "0");
    // Leading zeros are still decimal digits alone, so slot 5 sent as "005" must be accepted.
    add("slotId", "listSignerCertificatesAsJSON", {"leading zeros", "00" + slotText},
        with(listing("listSignerCertificatesAsJSON"), "slotId", "00" + slotText), "0");
    add("duration", "monitorSmartCardActivity", {"decimal digits", "15"}, listing("monitorSmartCardActivity"), "0");
    add("pincode", "signCAdES_BES", {"the PIN", pin}, signing("signCAdES_BES", true), "0");
    add("certSerialNumber", "signCAdES_BES", {"the listed serial", serial}, signing("signCAdES_BES", true), "0");
    // The negative certificate and its key must be on the token in slot, because signing()
    // supplies that slot and its PIN.
    if (!negativeSerial.empty()) {
        for (const char *action : certificateSigning) {
            const QString negative = QString::fromStdString(negativeSerial);
            add("certSerialNumber", action, {"a negative serial as listed", negative},
                with(signing(action, true), "certSerialNumber", negative), "0");
        }
    }
    for (const char *action : profileSigning) {
        QJsonObject request = signing(action, true);
        request.insert("addSignaturePolicy", true);
        request.insert("signaturePolicy", goodPolicy());
        // The same request is added once under each policy key, so that every key has a good case
        // to set against its refused ones.
        for (const auto &[key, forms] : policyKeys)
            add(key, action, {"within the rule", goodPolicy().value(key)}, request, "0");
    }
    {
        // Arcs at their bounds: 0 and 1 take a second arc up to 39, 2 any.
        QJsonObject request = signing("signCAdES_BES", true);
        request.insert("addSignaturePolicy", true);
        // 40 * 1 + 39 = 79 is the last value before those of first arc 2, and 2147483647 is 2^31 -
        // 1, the largest 32-bit signed int.
        request.insert("signaturePolicy", with(goodPolicy(), "policyOID", QJsonArray{1, 39, 2147483647}));
        add("policyOID", "signCAdES_BES", {"arcs at their bounds", QJsonArray{1, 39, 2147483647}}, request, "0");
    }
    for (const char *action : profileSigning) {
        // The day comes first, as in 31/12/9999 above: this is 5 March 2024.
        QJsonObject request = with(signing(action, true), "signingTime", "05/03/2024 14:30:00");
        request.insert("addSigningTime", true);
        add("signingTime", action, {"a readable time", request.value("signingTime")}, request, "0");
    }
    for (const char *action : xadesSigning) {
        // Tab, carriage return and line feed are the only control characters below U+0020 that XML
        // 1.0 allows; the blank and line end at the close also show that such text is not refused.
        const QString role = text(u"Yetkili\tİmzacı 😀 \r\n");
        QJsonObject request = with(signing(action, true), "signerClaimedRole", role);
        request.insert("nodeToSignXPath", "");
        for (const auto &[key, unused] : xadesKeys)
            add(key, action, {"within the rule", request.value(key)}, request, "0");
    }
    return cases;
}

} // namespace tolvane::test
