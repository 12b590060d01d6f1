/*
 * Reads certificates from AKIS cards in three ways: listing all certificate files, finding one by
 * serial number, and fetching the first file present. A listing empties the cache and fills it
 * again from the card; the lookup tries the cache first and falls back on a listing. Each card
 * access runs as a callback inside runCardSession, with exceptions turned into result codes. The
 * two functions in `detail` are the opening steps, which signing uses too.
 */
#include "velk-akis.h"

#include <stdexcept>

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-akis-steps.h"
#include "velk-apdu-akis.h"
#include "velk-apdu.h"
#include "velk-log-values.h"
#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc {

namespace akis = velk::tolvane::apdu::akis;
using velk::tolvane::apdu::apdu_ReadBinary_Certificate;
using velk::tolvane::apdu::apdu_SelectMF;

namespace {

// The file identifiers run from 2F 10 to 2F 2F, since 0x10 + 31 is 0x2F.
constexpr int CERTIFICATE_FILE_COUNT = 32;

CardSessionOptions listingOptions()
{
    CardSessionOptions options;
    options.wording = SessionWording::Plain;
    options.connectionFailureIsResult = false;
    options.reportSharingViolation = true;
    options.logDisconnectFailure = true;
    return options;
}

// Appends to *certificates without clearing it. A file that is missing, unreadable or not a
// certificate is skipped, so one bad file does not hide those after it.
void readCertificateFiles(const CardConnection &connection, std::vector<velk::x509::Certificate> *certificates)
{
    for (int index = 0; index < CERTIFICATE_FILE_COUNT; ++index) {
        const unsigned char fileId[2] = {0x2F, static_cast<unsigned char>(0x10 + index)};
        int fileSize = 0;
        const unsigned long selected =
            akis::apdu_SelectEF_AKIS_Certificate(connection.card, connection.sendPci, fileId, &fileSize);
        // Only the file-not-found status skips the read; after other answers, the read's result
        // and the data length decide whether the file counts.
        if (selected == static_cast<unsigned long>(akis::SW_FILE_NOT_FOUND)) {
            LOG(INFO) << "PCSC: " << "Skipping address at index " << index;
            continue;
        }
        LOG(INFO) << "PCSC: " << "Certificate is found at index " << index;

        QByteArray der;
        const int readResult = apdu_ReadBinary_Certificate(connection.card, connection.sendPci, fileSize, &der);
        LOG(INFO) << "PCSC: " << "Read AKIS certificate with result: " << readResult;
        LOG(INFO) << "PCSC: " << "Certificate data length: " << der.size();
        if (readResult != 0 || der.isEmpty()) {
            LOG(ERROR) << "PCSC: " << "Cannot retrieve certificate information from smartcard";
            continue;
        }

        LOG(INFO) << "PCSC: " << "######## Calling method #########";
        velk::x509::Certificate certificate;
        if (velk::x509::buildCertificateFromData(der, &certificate) != 0) {
            LOG(ERROR) << "PCSC: " << "Skipping data that is no certificate at index " << index;
            continue;
        }
        // Must come before the push_back, which moves from `certificate` and leaves its contents
        // unspecified.
        akis::cacheCertificate(certificate);
        certificates->push_back(std::move(certificate));
    }
}

} // namespace

namespace detail {

// The identity-card check is sent only after the MF was selected. A failed selection gives false,
// the same as a card that is not an identity card, so callers cannot tell the two apart here.
bool identityCardFlag(const CardConnection &connection)
{
    return apdu_SelectMF(connection.card, connection.sendPci) == 0 &&
           velk::tolvane::apdu::tckk::apdu_CheckIfTCKK(connection.card, connection.sendPci) == 0;
}

// Starts from the MF again instead of relying on what identityCardFlag left selected. A negative
// selection result stays non-zero when widened, so callers can simply compare with 0.
unsigned long selectESignatureApplication(const CardConnection &connection, bool isTCKK)
{
    const int selected = apdu_SelectMF(connection.card, connection.sendPci);
    if (selected != 0)
        return akis::widenResult(selected);
    return akis::apdu_SelectDF_AKIS_ESignatureApp(connection.card, connection.sendPci, isTCKK);
}

} // namespace detail

// The returned code speaks for the session only. When the e-signature application cannot be
// selected the callback still returns 0 and nothing is added, so a caller has to look at the
// vector as well.
int listAKISCertificates(const int &slot, std::vector<velk::x509::Certificate> *certificates)
{
    LOG(INFO) << "PCSC: " << "----- Listing AKIS certificates at slot " << slot << " ------";
    LOG(INFO) << "PCSC: " << "Seeking for the smartcard reader at slot " << slot;
    // A removed card's certificates must not outlive the next listing.
    akis::clearCachedCertificates();
    try {
        const long result = runCardSession(
            slot,
            [&](const CardConnection &connection) -> long {
                const bool isTCKK = detail::identityCardFlag(connection);
                const unsigned long application = detail::selectESignatureApplication(connection, isTCKK);
                LOG(INFO) << "PCSC: " << "Iterating over the list of certificates";
                if (application == 0)
                    readCertificateFiles(connection, certificates);
                return 0;
            },
            listingOptions());
        return static_cast<int>(result);
    } catch (...) {
        return static_cast<int>(resultAfterException("Cannot list smartcards", 0));
    }
}

// A cache hit returns without touching the card and without regard to the slot. On a miss the card
// is listed, and there are two ways to fail: std::out_of_range when the listing gave no
// certificate at all, and the int 516 when none has the serial number.
velk::x509::Certificate retrieveAKISCertificateWithSerialNumber(const int &slot, const std::string &serialNumber)
{
    velk::x509::Certificate cached;
    if (akis::findCachedCertificate(serialNumber, &cached))
        return cached;

    std::vector<velk::x509::Certificate> certificates;
    // The result code is not needed: a listing that failed before reading anything leaves the
    // vector empty, which the next test catches. The listing also refills the cache for later
    // lookups.
    listAKISCertificates(slot, &certificates);
    if (certificates.empty())
        throw std::out_of_range("no certificate on the AKIS card");
    for (const velk::x509::Certificate &certificate : certificates) {
        if (certificate.serialNumber == serialNumber)
            return certificate;
    }
    LOG(ERROR) << "PCSC: " << "No certificate with serial number " << velk::logging::loggableText(serialNumber)
               << " on the AKIS card";
    // Cast to int because handlers match the exact type thrown: a catch (int) would not take an
    // unsigned long.
    throw static_cast<int>(akis::ERROR_CANNOT_RETRIEVE_SIGNING_CERTIFICATE);
}

// Tries file 2F 10, and 2F 11 only when the first is not found. A result of 0 does not promise a
// certificate, since the callback returns 0 whatever the selection and the read gave; the caller
// has to examine *certificate.
int retrieveAKISCertificate(int slot, QByteArray *certificate)
{
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    CardSessionOptions firstFileOptions;
    firstFileOptions.connectionFailureIsResult = false;
    try {
        const long result = runCardSession(
            slot,
            [&](const CardConnection &connection) -> long {
                const bool isTCKK = detail::identityCardFlag(connection);
                if (detail::selectESignatureApplication(connection, isTCKK) != 0)
                    return 0;
                int fileSize = 0;
                const unsigned char first[2] = {0x2F, 0x10};
                if (akis::apdu_SelectEF_AKIS_Certificate(connection.card, connection.sendPci, first, &fileSize) ==
                    static_cast<unsigned long>(akis::SW_FILE_NOT_FOUND)) {
                    LOG(INFO) << "PCSC: " << "Skipping to the next address";
                    const unsigned char second[2] = {0x2F, 0x11};
                    akis::apdu_SelectEF_AKIS_Certificate(connection.card, connection.sendPci, second, &fileSize);
                }
                apdu_ReadBinary_Certificate(connection.card, connection.sendPci, fileSize, certificate);
                return 0;
            },
            firstFileOptions);
        return static_cast<int>(result);
    } catch (...) {
        return static_cast<int>(resultAfterException("Cannot list smartcards", 0));
    }
}

} // namespace velk::kxsigner::pcsc
