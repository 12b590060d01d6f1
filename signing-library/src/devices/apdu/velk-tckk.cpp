/*
 * Reads the certificate file from the smartcard in one session, without a PIN. The entry point
 * passes runCardSession a callback that selects the directory and the file, learns the file's size
 * from that selection and reads that many bytes. Content is appended to the caller's array, and
 * the returned code, 0 for success, tells whether it is complete.
 */
#include "velk-tckk.h"

#include <easylogging++.h>

#include "velk-apdu-tckk.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc {

namespace apdu = velk::tolvane::apdu;

namespace {

// SELECT MF, 3D00 and 2F10, then the whole file; each step only after the one before succeeded.
long readCertificateFile(const CardConnection &connection, QByteArray *certificate)
{
    const int selectedMF = apdu::apdu_SelectMF(connection.card, connection.sendPci);
    if (selectedMF != 0) {
        LOG(ERROR) << "PCSC: " << "Cannot perform SelectMF due to " << selectedMF;
        return TCKK_ERROR_REFUSED;
    }
    LOG(INFO) << "PCSC: " << "Performed SelectMF successfully";

    const auto selectedDF = static_cast<long>(apdu::tckk::apdu_SelectDF_KDU(connection.card, connection.sendPci));
    if (selectedDF != 0) {
        LOG(ERROR) << "PCSC: " << "Cannot perform SelectDF due to " << selectedDF;
        return TCKK_ERROR_REFUSED;
    }
    LOG(INFO) << "PCSC: " << "Performed SelectDF successfully";

    int size = 0;
    std::int32_t statusWord = 0;
    const auto selectedEF = static_cast<long>(
        apdu::tckk::apdu_SelectEF_TCKK_Certificate(connection.card, connection.sendPci, &size, &statusWord));
    // Failure can show in two ways: the call's own code, or the card's status word after a call
    // that returned 0. The log prefers the first; with 0 and status word 0x6A82 it prints 27266.
    if (selectedEF != 0 || statusWord != apdu::SW_SUCCESS) {
        // A refused file selection is a failure too, not an empty certificate.
        LOG(ERROR) << "PCSC: " << "Cannot perform SelectEF_TCKK_Certificate due to "
                   << (selectedEF != 0 ? selectedEF : static_cast<long>(statusWord));
        return TCKK_ERROR_REFUSED;
    }
    LOG(INFO) << "PCSC: " << "Performed SelectEF_TCKK_Certificate successfully";

    // A separate array lets the length check below count this read alone, whatever the caller's
    // array held. It is appended before the checks, so bytes of a failed read reach the caller too
    // and only the return code tells them apart.
    QByteArray bytes;
    const int read = apdu::apdu_ReadBinary_Certificate(connection.card, connection.sendPci, size, &bytes);
    certificate->append(bytes);
    if (read != 0) {
        LOG(ERROR) << "PCSC: " << "Cannot read the TCKK certificate due to " << read;
        return read;
    }
    // A short read is a failure: 1000 bytes of 1200 give TCKK_ERROR_NO_CERTIFICATE. The isEmpty
    // test covers a reported size of 0, where 0 < 0 would let an empty certificate pass.
    if (bytes.isEmpty() || bytes.size() < size) {
        LOG(ERROR) << "PCSC: " << "The TCKK certificate file gave " << bytes.size() << " of " << size << " bytes";
        return TCKK_ERROR_NO_CERTIFICATE;
    }
    return 0;
}

} // namespace

int retrieveTCKKCertificate(int slot, QByteArray *certificate)
{
    LOG(INFO) << "PCSC: " << "----- Listing TCKK certificates at slot " << slot << " ------";
    LOG(INFO) << "PCSC: " << "Seeking for the smartcard reader at slot " << slot;
    CardSessionOptions options;
    options.wording = SessionWording::SlotAndIterator;
    long pending = 0;
    try {
        const long result = runCardSession(
            slot,
            [&](const CardConnection &connection) -> long {
                // Stored outside the callback as well as returned, so that an exception thrown
                // after the read does not lose its code: the handler passes it to
                // resultAfterException.
                pending = readCertificateFile(connection, certificate);
                return pending;
            },
            options);
        return static_cast<int>(result);
    } catch (...) {
        return static_cast<int>(resultAfterException("Cannot list smartcards", pending));
    }
}

} // namespace velk::kxsigner::pcsc
