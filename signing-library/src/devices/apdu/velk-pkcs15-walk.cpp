/*
 * Finds the private key that belongs to a certificate by searching two PKCS#15 directory files on
 * the card. The first search goes from a certificate's serial number to its identifier, the second
 * from that identifier to the key reference, so the output of one is the input of the other. Both
 * share one walk that selects and reads a directory, decodes it entry by entry and lets a visitor
 * decide about each. The data is handled as hexadecimal text, so lengths in the walk count digits,
 * two to a byte.
 */
#include "velk-pkcs15.h"

#include <functional>

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-apdu-akis-command.h"
#include "velk-apdu.h"
#include "velk-pkcs15-tree.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::element;
using detail::reencode;
using detail::send;
using detail::succeeded;
using velk::asn1::ASN1Element;

namespace {

// Describes one search: which directory to open, what to report when it cannot be opened or holds
// no match, and how to judge an entry.
struct Walk {
    // Second byte of the file identifier 2Fxx: 04 for the certificate directory, 01 for the
    // private keys.
    unsigned char fileLow;
    const char *selectFailure;
    unsigned long selectFailureCode;
    // Returned only when the directory was read without error and no entry matched.
    unsigned long noMatchCode;
    // Looks at one decoded entry: 0 on a match, 45 when the entry lacks what is read,
    // -1 to go on with the next entry.
    std::function<long(const ASN1Element &entry)> visit;
};

// Selects the directory (fetching the control information of a 61xx answer), reads it and
// hands every entry to the walk's visitor, stopping at the bytes the card actually gave.
unsigned long walkDirectory(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const Walk &walk)
{
    ResponseAPDU select;
    const LONG selectResult =
        send(card, sendPci, &select, bytes({0x00, 0xA4, 0x02, 0x00, 0x02, 0x2F, walk.fileLow, 0x00}));
    // Stays empty unless one of the two paths below succeeds, so the single length check after
    // them catches refused selections, failed transmissions and short answers alike.
    QByteArray controlInformation;
    if (succeeded(selectResult, select)) {
        controlInformation = select.data;
    } else if (select.sw1 == 0x61) {
        ResponseAPDU getResponse;
        const LONG result = send(card, sendPci, &getResponse,
                                 bytes({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(select.sw2)}));
        if (succeeded(result, getResponse))
            controlInformation = getResponse.data;
    }
    if (controlInformation.size() < 6) {
        LOG(ERROR) << "PCSC: " << walk.selectFailure;
        return walk.selectFailureCode;
    }

    // The file size, high byte first: 02 00 gives 512.
    const int size = (static_cast<unsigned char>(controlInformation.at(4)) << 8) |
                     static_cast<unsigned char>(controlInformation.at(5));
    QByteArray directory;
    const int readResult = apdu_ReadBinary_Certificate(card, sendPci, size, &directory);
    // A read error is remembered but does not stop the walk. Entries that did arrive are still
    // examined, and a match among them replaces the error with success.
    unsigned long result = widenResult(readResult);

    QString text = QString::fromLatin1(directory.left(size).toHex());
    // Counted from the bytes received, not from the size announced, so a short read cannot lead
    // the walk past the end.
    long remaining = text.size();
    bool matched = false;
    while (remaining > 0) {
        // A new element for each round, so nothing of the previous entry carries over.
        ASN1Element entry;
        velk::asn1::decodeASN1Element(&text, &entry, true);
        // After the last entry the file is padded (00 or FF bytes, which are no tag).
        if (entry.tag == 0x00 || entry.tag == 0xFF)
            break;
        if (!detail::hasElements(entry)) {
            LOG(ERROR) << "PCSC: " << "Cannot process PKCS15 ASN.1 data";
            return ERROR_CANNOT_READ_CERTIFICATE_DIRECTORY;
        }
        // Zero ends the walk as a match, a positive value is returned to the caller as an error
        // code, and a negative one moves on.
        const long visited = walk.visit(entry);
        if (visited == 0) {
            matched = true;
            result = RESPONSE_SUCCESSFUL;
            break;
        }
        if (visited > 0)
            return static_cast<unsigned long>(visited);

        // The entry's length as it stands in the file, long-form length octets included.
        remaining -= 2 + entry.lengthHex.size() + entry.value.size();
        LOG(INFO) << "PCSC: " << "Remainig size: " << remaining;
        // The decoder leaves the text as it is, so the entry just visited is cut off here. 30 03
        // 02 01 05 counts 2 digits of tag, 2 of length and 6 of value; with 40 digits before it,
        // the last 30 are kept.
        if (remaining > 0)
            text = text.right(static_cast<int>(remaining));
    }
    // Only a clean read becomes "no match"; an earlier read error stays the result.
    if (!matched && result == RESPONSE_SUCCESSFUL)
        result = walk.noMatchCode;
    return result;
}

// Decimal digits with an optional minus sign: the form of the certificate record's serial number.
bool isDecimalSerial(const std::string &text)
{
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses both an empty text and a lone minus sign.
    if (text.size() == start)
        return false;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The code must be positive, because walkDirectory takes 0 for a match and a negative value for
// "next entry". Both searches use it, so the private key search reports this same code.
long entryLacksData()
{
    LOG(ERROR) << "PCSC: " << "Cannot process PKCS15 ASN.1 data";
    return static_cast<long>(ERROR_CANNOT_READ_CERTIFICATE_DIRECTORY);
}

} // namespace

unsigned long apdu_RetrievePKCS15FromCerts(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                           const std::string &serialNumber, QString *identifier)
{
    if (!isDecimalSerial(serialNumber)) {
        LOG(ERROR) << "PCSC: " << "No decimal serial number to look for: " << serialNumber;
        return ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE;
    }
    // The serial is encoded once as a complete INTEGER and compared as text with each entry's
    // re-encoded one. In DER, 255 is 02 02 00 FF, so tag and length take part in the comparison.
    const QString searched = velk::asn1::encodeInteger(serialNumber);
    Walk walk{0x04, "APDU - Cannot get certificate PKCS15 info", ERROR_CANNOT_READ_CERTIFICATE_DIRECTORY,
              ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE, nullptr};
    // The visitor holds references to locals of this function, which is sound because the walk
    // ends before the function returns.
    walk.visit = [&](const ASN1Element &entry) -> long {
        const ASN1Element *id = element(element(&entry, 2), 1);
        // element() passes null through, so a gap at any level shows up in the one test below:
        // fourth element, its first, then that one's fourth.
        const ASN1Element *serial = element(element(element(&entry, 4), 1), 4);
        if (id == nullptr || serial == nullptr)
            return entryLacksData();
        const QString readSerial = reencode(serial);
        LOG(INFO) << "PCSC: " << "Read serial number ASN.1: " << readSerial.toStdString();
        // Hexadecimal digits may differ in case without differing in value.
        if (readSerial.compare(searched, Qt::CaseInsensitive) != 0)
            return -1;
        // The identifier is handed out with its tag and length, the form in which the private key
        // search compares it.
        LOG(INFO) << "PCSC: " << "Found serial number match " << serialNumber;
        *identifier = reencode(id);
        return 0;
    };
    return walkDirectory(card, sendPci, walk);
}

// identifier must be the text that apdu_RetrievePKCS15FromCerts delivered; the bare content digits
// would not match. *keyReference is written only on a match.
unsigned long apdu_RetrievePKCS15PrivateKeyIndex(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                                 const QString &identifier, int *keyReference)
{
    Walk walk{0x01, "APDU - Cannot get private key PKCS15 info", ERROR_CANNOT_READ_PRIVATE_KEY_DIRECTORY,
              ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY, nullptr};
    walk.visit = [&](const ASN1Element &entry) -> long {
        const ASN1Element *attributes = element(&entry, 2);
        const ASN1Element *id = element(attributes, 1);
        // Taken from the end, so the number of elements between the identifier and the reference
        // does not matter.
        const ASN1Element *reference = detail::lastElement(attributes);
        if (id == nullptr || reference == nullptr)
            return entryLacksData();
        LOG(INFO) << "PCSC: " << "Previous key ASN.1: " << identifier.toStdString();
        const QString readId = reencode(id);
        LOG(INFO) << "PCSC: " << "Read key ASN.1: " << readId.toStdString();
        if (readId.compare(identifier, Qt::CaseInsensitive) != 0)
            return -1;
        LOG(INFO) << "PCSC: " << "Found certificate and private key identifier match " << identifier.toStdString();
        // attributes cannot be null here: element() would then have given a null id, and the entry
        // would have been turned away above.
        LOG(INFO) << "PCSC: " << "0): " << attributes->value.toStdString();
        LOG(INFO) << "PCSC: " << "1) Count: " << attributes->children->size();
        LOG(INFO) << "PCSC: " << "2)";
        LOG(INFO) << "PCSC: " << "3)";
        // The reference's content digits are read as a decimal number (0A gives 0), as the
        // cards' key references have always been interpreted.
        *keyReference = reference->value.toInt(nullptr, 10);
        LOG(INFO) << "PCSC: " << "Private Key ID Hex: " << *keyReference;
        return 0;
    };
    return walkDirectory(card, sendPci, walk);
}

} // namespace velk::tolvane::apdu::akis
