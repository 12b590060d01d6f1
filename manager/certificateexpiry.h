#pragma once

// When an inserted card's certificate ends, and what the tray manager makes of it: ending
// today or before is expired, within 29 days almost expired, later only announced. Public
// sector issuers ("kamu" in the issuer's common name) renew their certificates themselves.

#include <QDate>
#include <QDateTime>

#include "velk-certificate.h"

namespace certificate_expiry {

enum class State { Expired, AlmostExpired, Valid };

// The end of validity in UTC: the milliseconds when set, else the end text (" GMT" dropped,
// ISO 8601 or "yyyy-MM-dd HH:mm:ss"); invalid when neither can be read.
QDateTime endOfValidity(const velk::x509::Certificate &certificate);
// Calendar days from today to the end, both in UTC; 0 for an unreadable end.
int daysLeft(const velk::x509::Certificate &certificate, const QDate &todayUtc);
State stateForDays(int days);
bool isPublicSectorIssuer(const velk::x509::Certificate &certificate);

} // namespace certificate_expiry
