#pragma once

// When an inserted card's certificate ends, and what the tray manager makes of it: ending
// today or before is expired, within 29 days almost expired, later only announced. Public
// sector issuers ("kamu" in the issuer's common name) renew their certificates themselves.

#include <QDate>
#include <QDateTime>
#include <QString>

#include "velk-certificate.h"

namespace certificate_expiry {

enum class State { Expired, AlmostExpired, Valid };

// The end of validity in UTC: the milliseconds when set, else the end text (" GMT" dropped,
// ISO 8601 or "yyyy-MM-dd HH:mm:ss"); invalid when neither can be read.
QDateTime endOfValidity(const velk::x509::Certificate &certificate);
// The end text as the certificate reader writes it ("yyyy-MM-dd HH:mm:ss GMT") in UTC; invalid
// in any other form.
QDateTime endFromText(QString text);
// Calendar days from today to the end, both in UTC; 0 for an unreadable end.
int daysLeft(const velk::x509::Certificate &certificate, const QDate &todayUtc);
State stateForDays(int days);
bool isPublicSectorIssuer(const velk::x509::Certificate &certificate);
// Issued by the maker's own certification authority.
bool isOwnIssuer(const velk::x509::Certificate &certificate);

// The time left from today to the end as the wizards show it, counted in 360-day years of
// 30-day months with the month-before correction: "Son" and the months and days in the last
// three months (only until the end when requireNotPast), else the years, months and days.
QString remainingTimeText(const QDate &end, const QDate &today, bool requireNotPast);

} // namespace certificate_expiry
