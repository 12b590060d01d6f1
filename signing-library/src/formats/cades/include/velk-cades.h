#pragma once

// CMS SignedData / CAdES-BES with exactly one signer, built as DER on hexadecimal text and
// signed by a PKCS#11 token or, for the library "akisp11", an AKIS card.
//
// One signature per call:
//   check the task (signature policy OIDs), open the signing context, look up the signer
//   certificate by serial number, check its key against the algorithm table, encode the
//   signed attributes (DER SET OF order), have the card or token sign their hash, assemble.
// Codes thrown by the token or card layer pass through; the builder's own refusals are
// thrown as int. Log records: logger "default", prefix "CAdES : ".

#include <cstdint>

#include <QByteArray>
#include <QList>
#include <QString>

#include "velk-certificate.h"
#include "velk-signer-calls.h"
#include "velk-signing-task.h"

namespace velk::kxsigner::cades {

// A ContentInfo's DER as three runs: the content octets stay in their own buffer between the
// head and the tail, never moved to make room for the head.
struct DerPieces {
    QByteArray head;
    QByteArray content;
    QByteArray tail;
};

// Refusals of the builder, thrown as int.
constexpr int ERROR_UNDEFINED_SIGNER_EXCEPTION = 12; // key outside the algorithm table, bad policy OID
constexpr int ERROR_INVALID_DIGEST = 41;              // digest length does not fit the signer's digest

// Digest and signature algorithms of one signer key.
struct SignerAlgorithms {
    bool supported = false;
    QList<int> digestOid;     // id-sha256 or id-sha384
    QList<int> signatureOid;  // sha256WithRSAEncryption, ecdsa-with-SHA256 or ecdsa-with-SHA384
    int digestLength = 0;     // 32 or 48 bytes
};

// The table: "RSA" any size; "ECC" 256 and 384 bits. Anything else is not supported.
SignerAlgorithms signerAlgorithms(const velk::x509::Certificate &certificate);

// An OBJECT IDENTIFIER that DER can carry: at least two arcs, none negative, the first at most
// 2, the second below 40 when the first is below 2.
bool isValidObjectIdentifier(const QList<int32_t> &arcs);

// 0 when the task carries no policy or both policy OIDs are valid; else 12 (logged).
int checkSignaturePolicy(const SigningTask &task);

// Signs the task's data (data mode). *out receives the ContentInfo as hexadecimal text, one
// Latin-1 byte per digit. Returns the signing context's initialisation result.
int signData(QByteArray *out, SigningTask *task);

// The same over the task's digest (digest mode: digest set, data empty, attached false).
int signDigest(QByteArray *out, SigningTask *task);

// Encoders. Each returns one DER element as hexadecimal text. The context is the one the
// builder signs with; only encodeSignature, encodeSignerInfo, encodeSignerInfos and
// encodeContentInfo use it (they sign). The task's certificate must be the signer's.
QString encodeContentInfo(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeCMSVersion(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeDigestAlgorithm(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeEncapContentInfo(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeCertificates(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSignerInfos(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSignerInfo(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSignerIdentifier(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSignatureAlgorithm(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
// OCTET STRING with the signature over the signed-attributes block (the [0] text as embedded).
QString encodeSignature(velk::kxsigner::signer::SignerSession *session, SigningTask *task,
                        const QString &signedAttributes);

// The signed-attributes block [0] { Attribute... } in DER SET OF order: contentType,
// signingTime (when asked or with a policy), messageDigest, signingCertificateV2, and
// signaturePolicyIdentifier with a policy. In data mode the digest is computed into the task.
QString encodeSignedAttributes(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSigningCertificateV2(velk::kxsigner::signer::SignerSession *session, SigningTask *task);
QString encodeSignaturePolicy(SigningTask *task);

// The hash that is signed: the block with its first octet made 31 (SET OF), hashed with the
// signer's digest algorithm.
QByteArray signedAttributesHash(const velk::x509::Certificate &certificate, const QString &signedAttributes);

} // namespace velk::kxsigner::cades
