#pragma once

// The reply parts the two certificate commands share, and the listings' code-30 replies.

#include <string>

#include <QString>

#include "velk-certificate.h"

namespace velk::kxsigner::detail {

// One certificate as a reply item ({...}); the identity-card item has no "issuerCommonName".
std::string certificateItem(const velk::x509::Certificate &certificate, bool withIssuerCommonName,
                            const QString &jobUUID, const QString &transactionUUID);

// [{"responseCode": "<code>","nonce": ...,"jobUUID": ...,"transactionUUID": ...}]: a failed
// listing (the code) and a slot without certificates (23).
std::string codeReply(long long code, const QString &jobUUID, const QString &transactionUUID);

// Code 30 with "errorMessage" "invalid slot id".
std::string invalidSlotReply(const QString &jobUUID, const QString &transactionUUID);
// Code 30 with "errorMessage" "invalid durationInSeconds" ("monitorSmartCardActivity").
std::string invalidDurationReply(const QString &jobUUID, const QString &transactionUUID);

} // namespace velk::kxsigner::detail
