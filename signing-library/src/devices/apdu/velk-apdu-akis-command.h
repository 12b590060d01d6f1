#pragma once

// Helpers shared by the AKIS and identity-card command functions.

#include <initializer_list>
#include <string>

#include <QByteArray>
#include <QString>

#include <openssl/crypto.h>

#include "velk-apdu.h"
#include "velk-pcsc.h"

namespace velk::tolvane::apdu::akis::detail {

inline QByteArray bytes(std::initializer_list<unsigned char> values)
{
    QByteArray out;
    out.reserve(static_cast<int>(values.size()));
    for (unsigned char value : values)
        out.append(static_cast<char>(value));
    return out;
}

// The transmission worked and the card answered 9000.
inline bool succeeded(LONG result, const ResponseAPDU &apdu)
{
    return result == 0 && apdu.sw == SW_SUCCESS;
}

// Sends one command and returns the PC/SC result; the record keeps the answer.
inline LONG send(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, ResponseAPDU *apdu, QByteArray command)
{
    apdu->command = std::move(command);
    return sendAPDU(card, sendPci, apdu);
}

// Overwrites a buffer that held a secret. The array must not share its data.
inline void wipe(QByteArray *buffer)
{
    if (!buffer->isEmpty())
        OPENSSL_cleanse(buffer->data(), static_cast<std::size_t>(buffer->size()));
    buffer->clear();
}

// A command whose data is a secret (a PIN): header, Lc, the secret parts, an optional Le.
// The buffer is reserved up front so that no reallocation leaves a copy behind. The
// caller checks that the parts fit the one-byte Lc.
inline QByteArray secretCommand(std::initializer_list<unsigned char> header, const std::string &first,
                                const std::string &second, bool withLe)
{
    const std::size_t length = first.size() + second.size();
    QByteArray out;
    out.reserve(static_cast<int>(header.size() + 1 + length + 1));
    for (unsigned char value : header)
        out.append(static_cast<char>(value));
    out.append(static_cast<char>(length & 0xFF));
    out.append(first.data(), static_cast<int>(first.size()));
    out.append(second.data(), static_cast<int>(second.size()));
    if (withLe)
        out.append('\0');
    return out;
}

// Sends a command built by secretCommand and wipes it afterwards.
inline LONG sendSecret(SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci, ResponseAPDU *apdu, QByteArray &&command)
{
    apdu->command = std::move(command);
    const LONG result = sendAPDU(card, sendPci, apdu);
    wipe(&apdu->command);
    return result;
}

// VERIFY (00 20 00 reference): on the reader's own PIN pad for a TRV-310 or TRV-320, else with
// the typed PIN (Le appended when asked); logs which, and the PC/SC result. False, after the
// Error line, when the typed PIN does not fit a one-byte length. *apdu keeps the answer.
bool verifyPin(const velk::kxsigner::pcsc::SmartCard &reader, SCARDHANDLE card, const SCARD_IO_REQUEST *sendPci,
               unsigned char reference, const std::string &pin, bool withLe, ResponseAPDU *apdu);

// PSO: COMPUTE DIGITAL SIGNATURE over the data (00 2A 9E 9A Lc data 00). False, after the
// Error line, when the data does not fit a one-byte length.
bool signatureCommand(const QByteArray &data, QByteArray *command);

// Upper-case hexadecimal text of bytes.
inline QString upperHex(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex().toUpper());
}

} // namespace velk::tolvane::apdu::akis::detail
