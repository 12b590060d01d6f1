#pragma once

// Task records of the signature builders: the input of one CAdES or XAdES signing job and the
// signature-policy record it carries. The facade fills a task, a builder reads it and writes
// the signer certificate (and, for XAdES, its working identifiers) into it. One task, one job.

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "velk-certificate.h"

namespace velk::kxsigner::signer {
struct SignerCalls;
}

namespace velk::kxsigner::detail {

// The members both signature-policy records share, in this order.
struct SignatureProfileValues {
    QList<int32_t> policyOid;                 // arcs of the signature-policy identifier
    QList<int32_t> policyDigestAlgorithmOid;  // arcs of the policy hash's algorithm
    QByteArray policyDigest;                  // hash of the policy document
    std::string policyUri;                    // UTF-8; the SPuri qualifier
    std::string policyUserNotice;             // UTF-8; explicit text of the user notice
};

// Clears a PIN's bytes before its buffer goes.
void clearPin(std::string *pin);

} // namespace velk::kxsigner::detail

namespace velk::kxsigner::cades {

struct SignatureProfile : velk::kxsigner::detail::SignatureProfileValues {};

// One CMS/CAdES-BES signing job. Data mode: `data` set, `digest` empty (the builder computes it);
// digest mode: `digest` set, `data` empty, `attached` false.
struct SigningTask {
    std::string libraryName;              // "akisp11" or a library of the smart-card configuration
    QString driverPath;                   // absolute module path; null for "akisp11"
    int32_t slotId = 0;                   // reader number ("akisp11") or the module's slot id
    std::string pin;
    std::string certificateSerialNumber;  // decimal
    const velk::kxsigner::signer::SignerCalls *signer = nullptr;  // null: the devices' (velk-signer-calls.h)
    velk::x509::Certificate certificate;  // replaced by the signer certificate the builder finds
    QByteArray data;
    bool attached = false;
    QByteArray digest;
    int32_t version = 0;                  // set to 1 by the builder
    bool addSigningTime = false;
    QDateTime signingTime;                // invalid: the current UTC time is stated
    bool hasSignatureProfile = false;
    SignatureProfile signatureProfile;    // read only when hasSignatureProfile

    SigningTask() = default;
    SigningTask(const SigningTask &) = default;
    SigningTask &operator=(const SigningTask &) = default;
    ~SigningTask();
};

} // namespace velk::kxsigner::cades

namespace velk::kxsigner::xades {

struct SignatureProfile : velk::kxsigner::detail::SignatureProfileValues {};

constexpr int32_t SIGNATURE_TYPE_ENVELOPED = 2;
constexpr int32_t SIGNATURE_TYPE_ENVELOPING = 3;

// One XAdES-BES signing job. signingTime, hasSignatureProfile and signatureProfile are carried
// but not used by the XAdES builders.
struct SigningTask {
    std::string libraryName;
    QString driverPath;
    int32_t slotId = 0;
    std::string pin;
    std::string certificateSerialNumber;
    const velk::kxsigner::signer::SignerCalls *signer = nullptr;  // null: the devices' (velk-signer-calls.h)
    velk::x509::Certificate certificate;
    QByteArray *document = nullptr;       // the caller's input XML; not owned
    int32_t signatureType = 0;            // SIGNATURE_TYPE_ENVELOPED or SIGNATURE_TYPE_ENVELOPING
    bool addSigningTime = false;
    QDateTime signingTime;
    bool hasSignatureProfile = false;
    SignatureProfile signatureProfile;
    std::string signatureNodeXPath;
    std::string nodeToSignXPath;
    std::string signerClaimedRole;
    // Working identifiers of the builders.
    std::string signatureId;
    std::string signedPropertiesId;
    std::string referenceId;
    std::string objectId;
    std::string signatureValueId;
    bool counterSign = false;

    SigningTask() = default;
    SigningTask(const SigningTask &) = default;
    SigningTask &operator=(const SigningTask &) = default;
    ~SigningTask();
};

} // namespace velk::kxsigner::xades
