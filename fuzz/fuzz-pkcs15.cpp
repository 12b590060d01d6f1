// Arbitrary card answers to the PKCS#15 directory walks of an AKIS card: the first byte
// chooses the walk, the rest is the card's answers, each a 2-byte big-endian length and its
// bytes (the last one cut where the input ends). This program's SCardTransmit plays them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QByteArray>
#include <QString>
#include <easylogging++.h>

#include <winscard.h>

#include "velk-pkcs15.h"

namespace akis = velk::tolvane::apdu::akis;

namespace {

const uint8_t *answers = nullptr;
size_t left = 0;
size_t exchanges = 0;
size_t exchangesAfterTheEnd = 0;

void check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

// Takes the place of pcsc-lite's. Once the answers run out the card is gone.
extern "C" LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE sendBuffer, DWORD sendLength,
                              SCARD_IO_REQUEST *, LPBYTE receiveBuffer, LPDWORD receiveLength)
{
    check(sendBuffer != nullptr && sendLength >= 4 && sendLength <= 261 + 3);
    ++exchanges;
    if (left < 2) {
        ++exchangesAfterTheEnd;
        *receiveLength = 0;
        return SCARD_E_NO_SMARTCARD;
    }
    size_t length = size_t(answers[0]) << 8 | answers[1];
    answers += 2;
    left -= 2;
    if (length > left)
        length = left;
    if (length > *receiveLength) {
        answers += length;
        left -= length;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(receiveBuffer, answers, length);
    *receiveLength = static_cast<DWORD>(length);
    answers += length;
    left -= length;
    return SCARD_S_SUCCESS;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    answers = data + 1;
    left = size - 1;
    exchanges = 0;
    exchangesAfterTheEnd = 0;
    const SCARDHANDLE card = 0x5EED;
    switch (data[0] % 4) {
    case 0: {
        QByteArray serial, ckaId;
        (void)akis::apdu_CheckIfSmartcardIsPersonalized(card, SCARD_PCI_T1, &serial, &ckaId);
        break;
    }
    case 1: {
        QString identifier;
        (void)akis::apdu_RetrievePKCS15FromCerts(card, SCARD_PCI_T1, "170141183460469231731687303715884105728",
                                                 &identifier);
        break;
    }
    case 2: {
        int keyReference = -1;
        (void)akis::apdu_RetrievePKCS15PrivateKeyIndex(card, SCARD_PCI_T1, QStringLiteral("04020001"),
                                                       &keyReference);
        break;
    }
    default: {
        int keyId = -1;
        (void)akis::getPrivateKeyInfo(card, SCARD_PCI_T1, 1, &keyId);
        break;
    }
    }
    // Every exchange takes its 2-byte length; a card that is gone is not asked on and on.
    check(exchanges - exchangesAfterTheEnd <= size / 2);
    check(exchangesAfterTheEnd <= 8);  // the key table is asked for eight times
    return 0;
}
