#pragma once

// The signing facade: what the command handlers and the tray manager call to list PKCS#11
// slots and certificates and to make CAdES-BES and PKCS#1 signatures. It turns plain
// arguments into a signing context or task, calls the layer below and logs the duration of
// each signature. Log records: logger "default", prefix "KXSigner : ".

#include <string>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "velk-cades.h"
#include "velk-certificate.h"
#include "velk-pcsc.h"
#include "velk-pkcs11.h"
#include "velk-signing-task.h"
#include "velk-smartcard.h"

namespace velk::kxsigner {

// Lists the token-present slots of every module, in list order, each module into a list of
// its own that is then appended to *cards. A module whose listing throws is logged and
// skipped; nothing is thrown.
void retrievePKCS11CardsFromSmartCards(std::vector<velk::smartcard::SmartCard> *modules,
                                       std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);

// Appends one slot record per AKIS reader ("akisp11") and removes those readers from
// *readers; then lists the module of each other card type once (first reader of the type).
void retrievePKCS11CardsFromSmartCards2(std::vector<velk::kxsigner::pcsc::SmartCard> *readers,
                                        std::vector<velk::kxsigner::pkcs11::PKCS11Card> *cards);

// Appends the certificates of the token in the slot, through the module at the path (also
// for an AKIS module), named in the records as the request named it (library; else by its
// file name). Throws the int 33 when they cannot be listed.
void listCertificatesOnProvidedSlot(const QString &driverPath, int slotId,
                                    std::vector<velk::x509::Certificate> *certificates,
                                    const std::string &library = std::string());

// The same with the slot chosen by token label, failing that by its 1-based position among
// the module's token-present slots.
void listCertificatesOnProvidedSlot(const QString &driverPath, int slotIndexHint, const QString &tokenLabelHint,
                                    std::vector<velk::x509::Certificate> *certificates);

// PKCS#1 v1.5 over the SHA-256 DigestInfo of the digest (RSA keys); thrown codes pass through.
int signPKCS1(const std::string &library, const QString &driverPath, const std::string &pin,
              const std::string &certificateSerialNumber, int slotId, const QByteArray &digest,
              QByteArray *signature);

// CAdES-BES over the data, attached or detached; returns the CMS DER as hexadecimal text.
// The profile is used only with addSignaturePolicy. Thrown codes pass through: 12 (policy OID,
// signer key), 516, 23, 27, 38, 39, PKCS#11 values and AKIS card codes as unsigned long.
std::string signCaDES_BES(const std::string &library, const QString &driverPath, const std::string &pin,
                          const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                          const QDateTime &signingTime, bool addSignaturePolicy,
                          velk::kxsigner::cades::SignatureProfile profile, const QByteArray &data, bool attached);

// Detached CAdES-BES over a SHA-256 digest given as hexadecimal text (the name says Base64).
// Throws 41 before any card or token is used when the text is empty, not hexadecimal or not
// 32 bytes, and after the certificate lookup when the signer's digest is not SHA-256.
std::string signCaDES_BES_WithDigestAsBase64(const std::string &library, const QString &driverPath,
                                             const std::string &pin, const std::string &certificateSerialNumber,
                                             int slotId, bool addSigningTime, const QDateTime &signingTime,
                                             bool addSignaturePolicy,
                                             velk::kxsigner::cades::SignatureProfile profile,
                                             const char *digestHex);

namespace detail {

// The two CAdES operations above with the CMS as DER bytes: what the CAdES commands put into
// their replies, without a hexadecimal text of the whole structure on the way. Same checks,
// records and thrown codes; the digest is given as its bytes. Data handed over (moved in) is
// not copied: its buffer becomes the CMS.
QByteArray signCadesBesDer(const std::string &library, const QString &driverPath, const std::string &pin,
                           const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                           const QDateTime &signingTime, bool addSignaturePolicy,
                           const velk::kxsigner::cades::SignatureProfile &profile, QByteArray data, bool attached);
// The same as pieces: the data's buffer holds the content octets, never moved.
velk::kxsigner::cades::DerPieces signCadesBesDerPieces(const std::string &library, const QString &driverPath,
                                                       const std::string &pin,
                                                       const std::string &certificateSerialNumber, int slotId,
                                                       bool addSigningTime, const QDateTime &signingTime,
                                                       bool addSignaturePolicy,
                                                       const velk::kxsigner::cades::SignatureProfile &profile,
                                                       QByteArray data, bool attached);
QByteArray signCadesBesDigestDer(const std::string &library, const QString &driverPath, const std::string &pin,
                                 const std::string &certificateSerialNumber, int slotId, bool addSigningTime,
                                 const QDateTime &signingTime, bool addSignaturePolicy,
                                 const velk::kxsigner::cades::SignatureProfile &profile, const QByteArray &digest);

} // namespace detail

} // namespace velk::kxsigner
