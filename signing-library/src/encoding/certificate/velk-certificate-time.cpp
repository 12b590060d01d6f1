// Validity times: ASN.1 time parsing, the text and millisecond forms, the expiry test and
// the count of remaining days.
#include "velk-certificate.h"

#include <cstdio>

#include <QString>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "base/logging/velk-test-seams.h"

namespace {

// readRecordTime parses this layout back, so the two must change together.
constexpr char isoFormat[] = "%04d-%02d-%02d %02d:%02d:%02d GMT";

// Century years are leap only when 400 divides them: 2000 is, 1900 is not.
bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table, so it must be 1 to 12; parseTime checks that before it calls.
int daysInMonth(int year, int month)
{
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar (negative before).
int64_t daysFromCivil(int64_t year, int month, int day)
{
    // Counts years from March, so that the leap day falls at the end of a year. January and
    // February therefore belong to the year before.
    year -= month <= 2;
    // Rounds down for negative years too, where plain division would round towards zero: year -1
    // gives era -1.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0 this gives the days before the month: 0 for March, 31 for April, 306
    // for January.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date is year
    // 1969 here, so era 4, year 369 and day 306, which makes 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// Reads `count` decimal digits; false when any character is not one.
bool readDigits(const unsigned char *text, int count, int *value)
{
    // Gathers into a local, so the caller's value is written only when all the characters are
    // digits.
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

// Year 0 marks a time that could not be read. parseTime refuses a real year 0, so callers need to
// test the year only.
struct BrokenDownTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0; // month 1 to 12
};

// All zero when the time cannot be read.
BrokenDownTime parseTime(const ASN1_TIME *time)
{
    BrokenDownTime t;
    if (!time)
        return t;
    const unsigned char *data = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    if (!data || length <= 0)
        return t;

    int year = 0;
    int yearDigits = 0;
    // The smallest lengths are the digits down to the seconds plus one closing character: 14 + 1
    // with a four-digit year, 12 + 1 with a two-digit one. They also keep the reads below inside
    // the data.
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME && length >= 15) {
        yearDigits = 4;
        if (!readDigits(data, 4, &year))
            return t;
    } else if (ASN1_STRING_type(time) == V_ASN1_UTCTIME && length >= 13) {
        yearDigits = 2;
        if (!readDigits(data, 2, &year))
            return t;
        // RFC 5280: 50 to 99 are 1950 to 1999, 00 to 49 are 2000 to 2049.
        year += year < 50 ? 2000 : 1900;
    } else {
        return t;
    }

    // Month, day, hour, minute and second, two digits each, directly after the year.
    int fields[5];
    for (int i = 0; i < 5; ++i) {
        if (!readDigits(data + yearDigits + 2 * i, 2, &fields[i]))
            return t;
    }
    const int month = fields[0], day = fields[1], hour = fields[2], minute = fields[3], second = fields[4];
    // The month range is tested before daysInMonth uses it as an index. A leap second, written as
    // 60, is refused.
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return t;
    // Set only after the last check, so each earlier return hands back the all-zero time.
    t = {year, month, day, hour, minute, second};
    return t;
}

template <typename... Args>
std::string format(const char *pattern, Args... args)
{
    // The first pass only measures. The second needs room for the closing zero byte, which the
    // resize then cuts off.
    const int size = std::snprintf(nullptr, 0, pattern, args...);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), pattern, args...);
    text.resize(static_cast<size_t>(size));
    return text;
}

QDateTime toQDateTime(const ASN1_TIME *time)
{
    const BrokenDownTime t = parseTime(time);
    if (t.year == 0)
        return QDateTime();
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), Qt::UTC);
}

// Reads back the record's "yyyy-MM-dd HH:mm:ss GMT" text; invalid when it cannot be read.
QDateTime readRecordTime(const std::string &text)
{
    QString value = QString::fromStdString(text);
    // The formats below do not know the suffix; its meaning returns when the result is built as
    // UTC.
    value.remove(QStringLiteral(" GMT"));
    // Date and time read apart: a local-time parse could fall into a daylight-saving gap.
    const int blank = value.indexOf(QLatin1Char(' '));
    if (blank < 0)
        return QDateTime();
    const QDate date = QDate::fromString(value.left(blank), QStringLiteral("yyyy-MM-dd"));
    const QTime clock = QTime::fromString(value.mid(blank + 1), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !clock.isValid())
        return QDateTime();
    return QDateTime(date, clock, Qt::UTC);
}

} // namespace

namespace velk::x509 {

// Any output pointer may be null and is then skipped. The month is given as 0 to 11, so January
// and an unreadable time both give month 0; only year 0 tells them apart.
void asn1dateparse(const ASN1_TIME *time, int *year, int *month, int *day, int *hour, int *minute, int *second)
{
    const BrokenDownTime t = parseTime(time);
    if (year)
        *year = t.year;
    if (month)
        *month = t.year == 0 ? 0 : t.month - 1;
    if (day)
        *day = t.day;
    if (hour)
        *hour = t.hour;
    if (minute)
        *minute = t.minute;
    if (second)
        *second = t.second;
}

// A UTCTime of "240131120000Z" gives "2024-01-31 12:00:00 GMT"; an unreadable time gives an empty
// text.
std::string asn1datetime_isodatetime(const ASN1_TIME *time)
{
    const BrokenDownTime t = parseTime(time);
    if (t.year == 0)
        return std::string();
    return format(isoFormat, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Milliseconds since 1970, negative before it: 1970-01-02 00:00:01 gives (86400 + 1) * 1000 =
// 86401000. An unreadable time gives 0, the same as the epoch itself.
int64_t asn1datetime_isodatetimeInMilliseconds(const ASN1_TIME *time)
{
    const BrokenDownTime t = parseTime(time);
    if (t.year == 0)
        return 0;
    const int64_t days = daysFromCivil(t.year, t.month, t.day);
    // The day count is 64 bits wide, which carries the whole sum; in 32 bits the seconds would
    // overflow for dates after January 2038.
    return (days * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1000;
}

std::string getNotBeforeAsString(const X509 *certificate)
{
    return certificate ? asn1datetime_isodatetime(X509_get0_notBefore(certificate)) : std::string();
}

std::string getNotAfterAsString(const X509 *certificate)
{
    return certificate ? asn1datetime_isodatetime(X509_get0_notAfter(certificate)) : std::string();
}

int64_t getNotBeforeInMillisecods(const X509 *certificate)
{
    return certificate ? asn1datetime_isodatetimeInMilliseconds(X509_get0_notBefore(certificate)) : 0;
}

int64_t getNotAfterInMillisecods(const X509 *certificate)
{
    return certificate ? asn1datetime_isodatetimeInMilliseconds(X509_get0_notAfter(certificate)) : 0;
}

// Counts calendar dates, not spans of 24 hours: from 23:59 on one day to 00:01 on the next is 1.
// The count is negative after expiry, and 0 means either the last day or a text that cannot be
// read.
int64_t calculateRemainingDaysToExpiration(const Certificate &certificate)
{
    const QDateTime notAfter = readRecordTime(certificate.notAfter);
    if (!notAfter.isValid())
        return 0;
    return velk::testseams::nowUtc().date().daysTo(notAfter.date());
}

} // namespace velk::x509

// Months run from 0 to 11 here as well, and an unreadable time sets all six fields to zero.
void asn1TimeToVelkDate(const ASN1_TIME *time, velk::datetime::dt *out)
{
    if (!out)
        return;
    velk::x509::asn1dateparse(time, &out->year, &out->month, &out->day, &out->hour, &out->minute, &out->second);
}

QDateTime getNotBeforeAsQDateTime(const X509 *certificate)
{
    return certificate ? toQDateTime(X509_get0_notBefore(certificate)) : QDateTime();
}

QDateTime getNotAfterAsQDateTime(const X509 *certificate)
{
    return certificate ? toQDateTime(X509_get0_notAfter(certificate)) : QDateTime();
}

// Judges by the record's own texts, so both must be filled in before the call.
void setIfCertificateIsExpired(velk::x509::Certificate *certificate)
{
    if (!certificate)
        return;
    const QDateTime notBefore = readRecordTime(certificate->notBefore);
    const QDateTime notAfter = readRecordTime(certificate->notAfter);
    if (!notBefore.isValid() || !notAfter.isValid()) {
        // A validity that cannot be read is never taken as current.
        certificate->isExpired = true;
        return;
    }
    const QDateTime now = velk::testseams::nowUtc();
    // A certificate that is not valid yet counts as expired too. Both bounds belong to the
    // validity: a moment equal to notBefore or notAfter is still current.
    certificate->isExpired = now < notBefore || notAfter < now;
}
