/*
 * Signs data with a key on the smartcard, under a PIN. The entry point checks the lengths of data
 * and PIN, then hands runCardSession a callback that runs the card steps on the open connection.
 * Those steps depend on each other: the directory is selected first, the PIN verified in it, the
 * signature scheme set, and only then is the signature computed. The outcome travels back as a
 * number, with 0 for success, while the signature bytes go into the caller's array.
 */
#include "velk-tckk.h"

#include <easylogging++.h>

#include "velk-apdu-tckk.h"
#include "velk-apdu.h"
#include "velk-pcsc.h"

namespace velk::kxsigner::pcsc {

namespace apdu = velk::tolvane::apdu;

namespace {

// The card steps after the connection; each runs only when every step before it returned 0.
long signOnCard(const CardConnection &connection, int algorithmId, const std::string &pin, const QByteArray &data,
                QByteArray *signature)
{
    long result = apdu::apdu_SelectMF(connection.card, connection.sendPci);
    if (result == 0) {
        LOG(INFO) << "PCSC: " << "Performed SelectMF successfully";
        result = static_cast<long>(apdu::tckk::apdu_SelectDF_KDU(connection.card, connection.sendPci));
    }
    if (result == 0) {
        LOG(INFO) << "PCSC: " << "Performed SelectDF_KDU successfully";
        result = static_cast<long>(apdu::tckk::apdu_VerifyPIN(connection.reader, connection.card, connection.sendPci, pin));
    }
    // A failure of any of the three steps so far lands here, since a nonzero result skips the
    // rest. The caller gets one refusal code; the card layer's own code survives only in the log.
    if (result != 0) {
        LOG(ERROR) << "PCSC: " << "Cannot perform VerifyPIN due to " << result;
        return TCKK_ERROR_REFUSED;
    }
    LOG(INFO) << "PCSC: " << "Performed VerifyPIN successfully";

    if (algorithmId == 1)
        result = static_cast<long>(apdu::tckk::apdu_MSE_RSA_PKCS_1_5(connection.card, connection.sendPci));
    else if (algorithmId == 2)
        result = static_cast<long>(apdu::tckk::apdu_MSE_RSA_PSS(connection.card, connection.sendPci));
    // From here on the card layer's code goes back to the caller unchanged.
    if (result != 0)
        return result;
    LOG(INFO) << "PCSC: " << "Performed MSE_RSA_PSS successfully";

    // The caller's array may already hold bytes, so success is judged by growth: 10 bytes before
    // and 10 after means no signature came, even with result 0.
    const int before = signature->size();
    result = static_cast<long>(apdu::tckk::apdu_PSO_TCKK(connection.card, connection.sendPci, data, signature));
    if (result != 0)
        return result;
    if (signature->size() == before) {
        LOG(ERROR) << "PCSC: " << "Cannot perform PSO_TCKK due to " << result;
        return static_cast<long>(TCKK_ERROR_NO_SIGNATURE);
    }
    LOG(INFO) << "PCSC: " << "Performed PSO_TCKK successfully";
    LOG(INFO) << "PCSC: " << "The signature size: " << signature->size();
    return 0;
}

} // namespace

unsigned long signWithTCKKCertificate(int slot, const int algorithmId, const std::string &pin, const QByteArray &data,
                                      QByteArray *signature)
{
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    // Refused before any command: neither fits the one-byte Lc.
    if (static_cast<std::size_t>(data.size()) > apdu::tckk::MAX_COMMAND_DATA_LENGTH) {
        LOG(ERROR) << "PCSC: " << "Data to sign longer than " << apdu::tckk::MAX_COMMAND_DATA_LENGTH
                   << " bytes: " << data.size();
        return TCKK_ERROR_INVALID_DIGEST;
    }
    if (pin.size() > apdu::tckk::MAX_COMMAND_DATA_LENGTH) {
        LOG(ERROR) << "PCSC: " << "PIN longer than " << apdu::tckk::MAX_COMMAND_DATA_LENGTH << " bytes refused";
        return TCKK_ERROR_INVALID_PIN;
    }
    // Declared outside the try so that the handler can still see it. It stays 0 if the exception
    // comes before signOnCard returns, and holds that function's code if the session throws
    // afterwards.
    long pending = 0;
    try {
        const long result = runCardSession(slot, [&](const CardConnection &connection) -> long {
            pending = signOnCard(connection, algorithmId, pin, data, signature);
            return pending;
        });
        return static_cast<unsigned long>(result);
    } catch (...) {
        return static_cast<unsigned long>(resultAfterException("Cannot list smartcards", pending));
    }
}

} // namespace velk::kxsigner::pcsc
