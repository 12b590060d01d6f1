// Validity times: parsing of UTCTime and GeneralizedTime, text and millisecond forms, the
// expiry test and the remaining days.
#include <memory>

#include <QDateTime>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "velk-certificate.h"

namespace {

// Feeds hand-made ASN.1 time values to the readers that give text, milliseconds and separate date
// parts, then checks how certificate records use such times for expiry and remaining days.
// rawTime() builds a value without checking it, and Qt's calendar supplies the expected numbers.
// An unreadable time has one fixed result per form: empty text, 0 milliseconds, parts all 0. The
// expiry tests build record texts relative to the current UTC time, so they do not age. This
// deleter lets a unique_ptr release the OpenSSL strings.
struct Asn1StringFree {
    void operator()(ASN1_STRING *value) const { ASN1_STRING_free(value); }
};
using Asn1Time = std::unique_ptr<ASN1_STRING, Asn1StringFree>;

// A time value with exactly these characters, unchecked, as a hostile DER may carry it.
Asn1Time rawTime(int type, const std::string &text)
{
    Asn1Time time(ASN1_STRING_type_new(type));
    // Copies the characters, so the text may go away afterwards. Unlike ASN1_TIME_set_string it
    // checks no format, which is what lets the malformed cases through to the code under test.
    ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
    return time;
}

// Milliseconds of a "yyyy-MM-dd HH:mm:ss GMT" text, by the toolkit.
qint64 toolkitMilliseconds(const std::string &text)
{
    // The first 19 characters are the date and clock; the " GMT" after them is not part of the
    // pattern.
    QDateTime time = QDateTime::fromString(QString::fromStdString(text.substr(0, 19)), "yyyy-MM-dd HH:mm:ss");
    // The parsed value is taken as local time. This relabels it as UTC and keeps the clock
    // reading; without it the result would shift by the machine's offset.
    time.setTimeSpec(Qt::UTC);
    return time.toMSecsSinceEpoch();
}

// One row drives the checks of the three readers. The type is kept apart from the text, so a row
// can pair characters with the wrong type.
struct TimeCase {
    const char *name;
    int type;
    const char *text;
    const char *expected; // empty: unreadable
};

constexpr int utc = V_ASN1_UTCTIME;
constexpr int generalized = V_ASN1_GENERALIZEDTIME;

// Two-digit years up to 49 belong to the 2000s and from 50 to the 1900s. In the longer form what
// follows the seconds does not change the result: ".5Z" and "+0300" both give 23:59:59. Yet
// something must follow, as 14 digits alone are refused. Century years are leap years only when
// divisible by 400, so 29 February passes for 2000 and fails for 1900.
const TimeCase timeCases[] = {
    {"utc last year of the 2000s window", utc, "491231235959Z", "2049-12-31 23:59:59 GMT"},
    {"utc first year of the 1900s window", utc, "500101000000Z", "1950-01-01 00:00:00 GMT"},
    {"utc epoch", utc, "700101000000Z", "1970-01-01 00:00:00 GMT"},
    {"generalized", generalized, "20310630235959Z", "2031-06-30 23:59:59 GMT"},
    {"generalized fraction", generalized, "20310630235959.5Z", "2031-06-30 23:59:59 GMT"},
    {"generalized offset", generalized, "20310630235959+0300", "2031-06-30 23:59:59 GMT"},
    {"generalized leap day", generalized, "20320229120000Z", "2032-02-29 12:00:00 GMT"},
    {"generalized leap day of 2000", generalized, "20000229000000Z", "2000-02-29 00:00:00 GMT"},
    {"generalized far future", generalized, "99991231235959Z", "9999-12-31 23:59:59 GMT"},
    {"generalized before 1970", generalized, "19000301000000Z", "1900-03-01 00:00:00 GMT"},
    {"utc of 12 characters", utc, "491231235959", ""},
    {"generalized of 14 characters", generalized, "20310630235959", ""},
    {"utc month 13", utc, "491331235959Z", ""},
    {"utc month 0", utc, "490031235959Z", ""},
    {"utc day 0", utc, "491200235959Z", ""},
    {"utc hour 24", utc, "491231245959Z", ""},
    {"utc minute 60", utc, "491231236059Z", ""},
    {"utc second 60", utc, "491231235960Z", ""},
    {"utc letter in the minutes", utc, "4912312A5959Z", ""},
    {"utc letter in the year", utc, "4A1231235959Z", ""},
    {"generalized letter in the year", generalized, "2O310630235959Z", ""},
    {"generalized sign in the year", generalized, "-0310630235959Z", ""},
    {"generalized blank in the day", generalized, "2031063 235959Z", ""},
    {"generalized year 0", generalized, "00000101000000Z", ""},
    {"generalized 29 February of a common year", generalized, "20310229000000Z", ""},
    {"generalized 31 April", generalized, "20310431000000Z", ""},
    {"generalized 29 February of 1900", generalized, "19000229000000Z", ""},
    {"empty", utc, "", ""},
    {"other string type", V_ASN1_OCTET_STRING, "20310630235959Z", ""},
    {"utc text as generalized", generalized, "491231235959Z", ""},
};

TEST(CertificateTimeTest, ParsesOrRefusesEveryForm)
{
    for (const TimeCase &c : timeCases) {
        SCOPED_TRACE(c.name);
        const Asn1Time time = rawTime(c.type, c.text);
        const std::string expected = c.expected;
        EXPECT_EQ(velk::x509::asn1datetime_isodatetime(time.get()), expected);
        // An unreadable time and the epoch row both give 0 here; only the text tells them apart.
        EXPECT_EQ(velk::x509::asn1datetime_isodatetimeInMilliseconds(time.get()),
                  expected.empty() ? 0 : toolkitMilliseconds(expected));

        // Starts from -1 so that fields left untouched show up: a refused time must set them to 0,
        // and six untouched fields would add up to -6.
        velk::datetime::dt parts{-1, -1, -1, -1, -1, -1};
        asn1TimeToVelkDate(time.get(), &parts);
        if (expected.empty()) {
            EXPECT_EQ(parts.year + parts.month + parts.day + parts.hour + parts.minute + parts.second, 0);
        } else {
            const QDateTime toolkit = QDateTime::fromMSecsSinceEpoch(toolkitMilliseconds(expected), Qt::UTC);
            EXPECT_EQ(parts.year, toolkit.date().year());
            // The parts count months from 0 and Qt counts from 1, so June is 5 here and 6 there.
            EXPECT_EQ(parts.month, toolkit.date().month() - 1);
            EXPECT_EQ(parts.day, toolkit.date().day());
            EXPECT_EQ(parts.hour, toolkit.time().hour());
            EXPECT_EQ(parts.minute, toolkit.time().minute());
            EXPECT_EQ(parts.second, toolkit.time().second());
        }
    }
}

TEST(CertificateTimeTest, KnownMillisecondValues)
{
    // Fixed numbers, independent of Qt. The day after this one begins 22461 days after the epoch:
    // 22461 * 86400 = 1940630400 seconds, less one second, times 1000.
    EXPECT_EQ(velk::x509::asn1datetime_isodatetimeInMilliseconds(rawTime(generalized, "20310630235959Z").get()),
              1940630399000);
    // 1950 to 1970 is 20 * 365 days plus 5 leap days, 7305 days or 631152000 seconds before the
    // epoch, hence the minus sign.
    EXPECT_EQ(velk::x509::asn1datetime_isodatetimeInMilliseconds(rawTime(utc, "500101000000Z").get()),
              -631152000000);
    // A null pointer gives the same results as an unreadable time.
    EXPECT_EQ(velk::x509::asn1datetime_isodatetimeInMilliseconds(nullptr), 0);
    EXPECT_EQ(velk::x509::asn1datetime_isodatetime(nullptr), "");
}

TEST(CertificateTimeTest, ValidityOfAParsedCertificate)
{
    struct X509Free {
        void operator()(X509 *certificate) const { X509_free(certificate); }
    };
    const std::unique_ptr<X509, X509Free> certificate(X509_new());
    // The set1 functions store a copy, so the temporary time may be freed at the end of the
    // statement.
    X509_set1_notBefore(certificate.get(), rawTime(utc, "500101000000Z").get());
    // The day is written "3O" with the letter O, so the end is unreadable while the start stays
    // valid.
    X509_set1_notAfter(certificate.get(), rawTime(generalized, "2031063O235959Z").get());

    EXPECT_EQ(velk::x509::getNotBeforeAsString(certificate.get()), "1950-01-01 00:00:00 GMT");
    EXPECT_EQ(velk::x509::getNotBeforeInMillisecods(certificate.get()), -631152000000);
    EXPECT_EQ(getNotBeforeAsQDateTime(certificate.get()), QDateTime(QDate(1950, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(velk::x509::getNotAfterAsString(certificate.get()), "");
    EXPECT_EQ(velk::x509::getNotAfterInMillisecods(certificate.get()), 0);
    // The Qt form reports the failure as an invalid value, not as the epoch that 0 milliseconds
    // would suggest.
    EXPECT_FALSE(getNotAfterAsQDateTime(certificate.get()).isValid());

    // The record is still filled, and an unreadable end counts as expired.
    velk::x509::Certificate record;
    // A new record already counts as expired; clearing the flag first makes the last check prove
    // that the conversion sets it.
    record.isExpired = false;
    // 0 means success, so one unreadable time does not stop the rest of the record from being
    // filled.
    ASSERT_EQ(velk::x509::pkcs11CertToX509Cert(certificate.get(), &record), 0);
    EXPECT_EQ(record.notBefore, "1950-01-01 00:00:00 GMT");
    EXPECT_EQ(record.notAfter, "");
    EXPECT_TRUE(record.isExpired);
}

// Record times relative to now, in seconds.
struct ExpiryCase {
    const char *name;
    qint64 notBefore;
    qint64 notAfter;
    bool expired;
};

// Writes whole seconds and drops the fraction, so the text is never later than the moment asked
// for. An end one second ago is therefore past by at least a second when it is checked.
std::string recordText(qint64 secondsFromNow)
{
    const QDateTime time = QDateTime::currentDateTimeUtc().addSecs(secondsFromNow);
    return time.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " GMT";
}

TEST(CertificateExpiryTest, CurrentOnlyWithinTheValidity)
{
    // The flag means "not currently valid": a certificate that starts in a minute is reported as
    // expired too. The large offsets are years of 365 days, 31536000 seconds.
    const ExpiryCase cases[] = {
        {"current", -86400, 86400, false},
        {"ended one second ago", -86400, -1, true},
        {"ended a year ago", -2 * 31536000, -31536000, true},
        {"starts in a minute", 60, 86400, true},
    };
    for (const ExpiryCase &c : cases) {
        SCOPED_TRACE(c.name);
        velk::x509::Certificate record;
        // Set to the opposite of the expected answer, so a call that leaves the flag alone fails.
        record.isExpired = !c.expired;
        record.notBefore = recordText(c.notBefore);
        record.notAfter = recordText(c.notAfter);
        setIfCertificateIsExpired(&record);
        EXPECT_EQ(record.isExpired, c.expired);
    }

    // The start is valid and lies in the past, so only the end can cause the result. The texts are
    // empty, a date without a clock, a day that does not exist and plain garbage.
    for (const char *unreadable : {"", "2031-06-30", "2031-02-30 00:00:00 GMT", "garbage"}) {
        SCOPED_TRACE(unreadable);
        velk::x509::Certificate record;
        record.isExpired = false;
        record.notBefore = recordText(-86400);
        record.notAfter = unreadable;
        setIfCertificateIsExpired(&record);
        EXPECT_TRUE(record.isExpired);
        // Unreadable ends give 0 days, the same number as an end later today, so the flag is
        // needed to tell them apart.
        EXPECT_EQ(velk::x509::calculateRemainingDaysToExpiration(record), 0);
    }
}

TEST(CertificateExpiryTest, RemainingDaysCountUtcMidnights)
{
    // The count is the difference of UTC dates, not of elapsed 24-hour periods. Midnight at the
    // start of tomorrow is 1 even if only minutes away, and 23:59:59 yesterday is -1 even if it
    // has just passed.
    const struct {
        int days;
        const char *clock;
    } cases[] = {{0, "23:59:59"}, {1, "00:00:00"}, {-1, "23:59:59"}, {400, "12:00:00"}, {-3650, "00:00:00"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.days);
        // Midnight may pass between the test's reading of the date and the code's: the case is then
        // taken again, as midnight does not pass twice within it.
        for (int attempt = 1;; ++attempt) {
            // Read once per attempt, as the text below and the midnight check must refer to the
            // same date.
            const QDate today = QDateTime::currentDateTimeUtc().date();
            velk::x509::Certificate record;
            record.notAfter = today.addDays(c.days).toString("yyyy-MM-dd").toStdString() + " " + c.clock + " GMT";
            const int64_t days = velk::x509::calculateRemainingDaysToExpiration(record);
            // Only the first attempt may be repeated. The second is judged whatever the clock
            // says, so the loop ends after two rounds at most.
            if (attempt == 1 && QDateTime::currentDateTimeUtc().date() != today)
                continue;
            EXPECT_EQ(days, c.days);
            break;
        }
    }
}

} // namespace
