/*
 * Reports whether a card has been personalized, together with its serial number and key
 * identifier, and looks up a private key's ID in the card's own key table. The personalization
 * check runs a fixed sequence: select the PKCS-15 application, read the serial, then look at the
 * certificate and public key directories. The directory files are located through the selected
 * application, so that step comes first. The key table lookup is independent of this sequence and
 * uses a command of its own.
 */
#include "velk-pkcs15.h"

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-apdu-akis-command.h"
#include "velk-apdu.h"
#include "velk-pkcs15-tree.h"

namespace velk::tolvane::apdu::akis {

using detail::bytes;
using detail::send;
using detail::succeeded;

namespace {

// READ BINARY can address offsets up to 7FFF (bit 7 of P1 marks a short file identifier).
constexpr int MAX_READ_OFFSET = 0x7FFF;

// SELECT of a directory file; true with the two size bytes when the card answered 9000
// with control information long enough to hold them.
bool selectDirectory(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, unsigned char fileLow,
                     unsigned char *sizeHigh, unsigned char *sizeLow)
{
    // This helper does not follow a 61xx answer; it counts as a failed selection.
    ResponseAPDU apdu;
    const LONG result = send(card, sendPci, &apdu, bytes({0x00, 0xA4, 0x02, 0x00, 0x02, 0x2F, fileLow, 0x00}));
    if (!succeeded(result, apdu) || apdu.data.size() < 6)
        return false;
    *sizeHigh = static_cast<unsigned char>(apdu.data.at(4));
    *sizeLow = static_cast<unsigned char>(apdu.data.at(5));
    return true;
}

// Reads `size` bytes from offset 0; every exchange must answer 9000. A file of up to 255
// bytes is read with one READ BINARY 00 B0 00 00 size.
bool readWholeFile(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, int size, QByteArray *out)
{
    int offset = 0;
    while (offset < size && offset <= MAX_READ_OFFSET) {
        // A full block of 256 is sent as Le 00. A file of 600 bytes is read as 256, 256 and 88,
        // with offsets 0000, 0100 and 0200 in P1 P2 and Le 00, 00 and 58.
        const int wanted = std::min(size - offset, 256);
        ResponseAPDU apdu;
        const LONG result =
            send(card, sendPci, &apdu,
                 bytes({0x00, 0xB0, static_cast<unsigned char>((offset >> 8) & 0x7F),
                        static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(wanted & 0xFF)}));
        if (!succeeded(result, apdu))
            return false;
        // An empty answer with 9000 would leave the offset where it is and repeat the same command
        // for ever. What was read so far is kept and still counts as success.
        if (apdu.data.isEmpty())
            break;
        // Trims an answer that runs past the announced size.
        out->append(apdu.data.left(size - offset));
        // Advances by what the card really gave, so after a short answer the next command starts
        // at the first byte still wanted.
        offset += static_cast<int>(apdu.data.size());
    }
    return true;
}

} // namespace

// Both outputs are appended to, so the caller passes empty arrays. cardSerial is filled early and
// keeps its content when a later step fails.
unsigned long apdu_CheckIfSmartcardIsPersonalized(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
                                                  QByteArray *cardSerial, QByteArray *ckaId)
{
    LOG(INFO) << "PCSC: " << "Select Application By AID";
    {
        ResponseAPDU apdu;
        const LONG result =
            send(card, sendPci, &apdu, bytes({0x00, 0xA4, 0x04, 0x00, 0x07, 'P', 'K', 'C', 'S', '-', '1', '5', 0x00}));
        if (!succeeded(result, apdu)) {
            LOG(ERROR) << "PCSC: " << "Select Application By AID - Failed";
            return ERROR_CARD_EXCHANGE_FAILED;
        }
        LOG(INFO) << "PCSC: " << "Select Application By AID - Successful";
    }
    {
        ResponseAPDU apdu;
        const LONG result = send(card, sendPci, &apdu, bytes({0x80, 0x1B, 0x00, 0x11, 0x00}));
        if (!succeeded(result, apdu)) {
            LOG(ERROR) << "PCSC: " << "Retrieve Card Serial Number - Failed";
            return ERROR_CARD_EXCHANGE_FAILED;
        }
        LOG(INFO) << "PCSC: " << "Retrieve Card Serial Number - Successful";
        cardSerial->append(apdu.data);
        LOG(INFO) << "PCSC: " << "Card Serial Number: " << detail::upperHex(apdu.data).toStdString();
    }

    // A missing certificate does not end the check. The code waits here while the public key
    // directory is read, so ckaId can still be filled, and is returned at the end. A later failure
    // returns its own code instead.
    unsigned long pending = RESPONSE_SUCCESSFUL;
    unsigned char high = 0;
    unsigned char low = 0;
    LOG(INFO) << "PCSC: " << "Querying PKCS15 Certificate Info";
    if (!selectDirectory(card, sendPci, 0x04, &high, &low)) {
        LOG(ERROR) << "PCSC: " << "Querying PKCS15 Certificate Info - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Querying PKCS15 Certificate Info - Successful";
    // A directory file of size 0000 counts as empty, so the file itself need not be read.
    if (high != 0 || low != 0) {
        LOG(INFO) << "PCSC: " << "There is certificate on the smartcard";
    } else {
        LOG(INFO) << "PCSC: " << "There is no certificate on the smartcard";
        pending = ERROR_NO_SIGNING_CERTIFICATE_FOUND;
    }

    if (!selectDirectory(card, sendPci, 0x02, &high, &low)) {
        LOG(ERROR) << "PCSC: " << "Querying PKCS15 Public Key Info - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Querying PKCS15 Public Key Info - Successful";
    // Unlike the missing certificate this ends the call, since the identifier is taken from the
    // public key directory.
    if (high == 0 && low == 0) {
        LOG(INFO) << "PCSC: " << "There is no public key on the card";
        return ERROR_NO_PUBLIC_KEY_FOUND;
    }
    // Serves the log line only; the read below combines the same two bytes into a number.
    const QByteArray sizeBytes = bytes({high, low});
    LOG(INFO) << "PCSC: " << "Retrieving public key info at address " << sizeBytes.toHex().toStdString();

    QByteArray directory;
    if (!readWholeFile(card, sendPci, (high << 8) | low, &directory)) {
        LOG(ERROR) << "PCSC: " << "Retrieve PKCS15 Public Key Info - Failed";
        return ERROR_CARD_EXCHANGE_FAILED;
    }
    LOG(INFO) << "PCSC: " << "Retrieve PKCS15 Public Key Info - Successful";

    const QString text = QString::fromLatin1(directory.toHex());
    velk::asn1::ASN1Element entry;
    // Decodes just the first entry of the directory, so with several public keys the identifier of
    // the first one is reported.
    velk::asn1::decodeASN1Element(&text, &entry, true);
    const velk::asn1::ASN1Element *identifier = detail::element(detail::element(&entry, 2), 1);
    // element() tolerates an entry without children, so the identifier could be looked up before
    // this test.
    if (!detail::hasElements(entry) || identifier == nullptr) {
        LOG(ERROR) << "PCSC: " << "Cannot process PKCS15 ASN.1 data";
        return ERROR_CANNOT_READ_CERTIFICATE_DIRECTORY;
    }
    // Only the content bytes are delivered, without tag and length, unlike the identifier that
    // apdu_RetrievePKCS15FromCerts returns.
    const QByteArray id = QByteArray::fromHex(identifier->value.toLatin1());
    ckaId->append(id);
    LOG(INFO) << "PCSC: " << "CKA_ID: " << detail::upperHex(id).toStdString();
    LOG(INFO) << "PCSC: " << "CKA_ID: " << id.size();
    return pending;
}

// index counts from 0 and only over the records that pass the kind test below. *keyId is written
// on each path, with -1 when no key is found.
unsigned long getPrivateKeyInfo(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, const int &index, int *keyId)
{
    QByteArray table;
    bool found = false;
    int failures = 0;
    for (int attempt = 0; attempt < 8 && !found; ++attempt) {
        ResponseAPDU apdu;
        // Every earlier attempt has failed by the time this line runs, so failures equals attempt
        // and Le grows by nine: 0, 9, 18 and so on up to 63.
        const auto le = static_cast<unsigned char>(8 * attempt + failures);
        const LONG result = send(card, sendPci, &apdu, bytes({0x80, 0x1F, 0x00, 0x00, le}));
        if (succeeded(result, apdu)) {
            table = apdu.data;
            found = true;
        } else {
            ++failures;
        }
    }
    if (!found) {
        LOG(ERROR) << "PCSC: " << "APDU - Cannot find private key index";
        *keyId = -1;
        return ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
    }

    // The third byte holds the number of records. A shorter table counts as having none, which
    // ends in the "not found" result.
    const int count = table.size() > 2 ? static_cast<unsigned char>(table.at(2)) : 0;
    LOG(INFO) << "PCSC: " << "Number of keys found on the smartcard " << count;
    LOG(INFO) << "PCSC: " << "Certificate private key index " << index;

    int id = -1;
    unsigned long result = ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
    int ordinal = 0;
    // Records of four bytes from byte 4; only those the answer holds whole are read.
    for (int record = 0; record < count && 4 + 4 * record + 3 < table.size(); ++record) {
        // The first record fills bytes 4 to 7, with the ID at 5 and the kind at 7; the second has
        // them at 9 and 11. The loop condition checks the position of the kind byte, the last of
        // the record.
        const auto kind = static_cast<unsigned char>(table.at(7 + 4 * record));
        // All five low bits must be set; the upper three are ignored, so 1F, 3F and 9F pass while
        // 0F does not.
        if ((kind & 0x1F) != 0x1F)
            continue;
        // With kinds 1F, 03 and 1F, index 1 means the third record, because the second is skipped
        // without being counted. Its ID is then read from byte 13.
        if (ordinal == index) {
            id = static_cast<unsigned char>(table.at(5 + 4 * record));
            result = RESPONSE_SUCCESSFUL;
            break;
        }
        ++ordinal;
    }
    if (result != RESPONSE_SUCCESSFUL)
        LOG(ERROR) << "PCSC: " << "APDU - Cannot find private key index";
    LOG(INFO) << "PCSC: " << "Found private key with ID " << id;
    *keyId = id;
    return result;
}

} // namespace velk::tolvane::apdu::akis
