/*
 * Signs data with a key on the card within one session: it selects the e-signature application,
 * verifies the PIN, finds the key index, sets up the key and algorithm, and asks for the
 * signature. A single `result` is carried through signOnCard, and a step is skipped once it is
 * non-zero. The entry point checks the data length first and turns exceptions into result codes.
 */
#include "velk-akis.h"

#include <easylogging++.h>

#include "velk-akis-codes.h"
#include "velk-akis-steps.h"
#include "velk-apdu-akis.h"
#include "velk-pcsc.h"
#include "velk-pkcs15.h"

namespace velk::kxsigner::pcsc {

namespace akis = velk::tolvane::apdu::akis;

namespace {

// The card steps after the connection; each runs only when every step before it returned 0.
unsigned long signOnCard(const CardConnection &connection, const std::string &pin, const std::string &serialNumber,
                         const QString &algorithm, const QByteArray &data, QByteArray *signature)
{
    // Read before anything else because the application selection, the PIN check, the key index
    // and the MSE command all depend on it.
    const bool isTCKK = detail::identityCardFlag(connection);
    unsigned long result = detail::selectESignatureApplication(connection, isTCKK);
    if (result == 0)
        result = akis::apdu_VerifyPIN(connection.reader, connection.card, connection.sendPci, pin, isTCKK);

    // Stays -1 when an earlier step failed and the lookup is skipped. The log line below then
    // shows -1, but `result` is non-zero, so the index is not sent to the card.
    int keyIndex = -1;
    if (isTCKK) {
        // Identity cards use a fixed index, so on them serialNumber plays no part in choosing the
        // key.
        keyIndex = 1;
    } else {
        LOG(INFO) << "PCSC: " << "Retrieving private key index";
        if (result == 0) {
            QString identifier;
            // The lookup takes two steps: the serial number leads to an identifier, and the
            // identifier leads to the private key's index. The second step needs the first one's
            // output.
            result = akis::apdu_RetrievePKCS15FromCerts(connection.card, connection.sendPci, serialNumber, &identifier);
            if (result == 0)
                result = akis::apdu_RetrievePKCS15PrivateKeyIndex(connection.card, connection.sendPci, identifier,
                                                                  &keyIndex);
        }
    }
    LOG(INFO) << "PCSC: " << "Found Private Key ID " << keyIndex;

    if (result == 0)
        result = akis::apdu_MSE_RSA_PKCS_1_5(connection.card, connection.sendPci, keyIndex, isTCKK, algorithm);
    if (result == 0) {
        result = akis::apdu_PSO_ESignature(connection.card, connection.sendPci, algorithm, data, signature);
        if (result == 0) {
            LOG(INFO) << "PCSC: " << "Completed APDU signing successfully";
            LOG(INFO) << "PCSC: " << "The signature size: " << signature->size();
        }
    }
    if (result != 0)
        LOG(ERROR) << "PCSC: " << "Cannot complete APDU signing due to PCSC error code " << result;
    return result;
}

} // namespace

unsigned long signWithAKISCertificate(int slot, const std::string &pin, const std::string &serialNumber,
                                      const QString &algorithm, const QByteArray &data, QByteArray *signature)
{
    LOG(INFO) << "PCSC: " << "Listing smartcards defined on the system";
    // Refused before the session opens, so data that could not be signed anyway causes no PIN
    // verification on the card.
    if (static_cast<std::size_t>(data.size()) > akis::MAX_COMMAND_DATA_LENGTH) {
        LOG(ERROR) << "PCSC: " << "Data to sign longer than " << akis::MAX_COMMAND_DATA_LENGTH
                   << " bytes: " << data.size();
        return akis::ERROR_INVALID_DIGEST;
    }
    unsigned long pending = 0;
    try {
        const long result = runCardSession(slot, [&](const CardConnection &connection) -> long {
            // If signOnCard throws, this assignment does not happen and the catch block below sees
            // 0.
            pending = signOnCard(connection, pin, serialNumber, algorithm, data, signature);
            return static_cast<long>(pending);
        });
        return akis::widenResult(result);
    } catch (...) {
        return akis::widenResult(resultAfterException("Cannot perform AKIS raw sign", static_cast<long>(pending)));
    }
}

} // namespace velk::kxsigner::pcsc
