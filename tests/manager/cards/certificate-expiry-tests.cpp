// The expiry rules on their own: calendar days in UTC from the end in milliseconds or, without
// them, from the end text; the three ranges; public sector issuers.

#include <gtest/gtest.h>

#include <QDateTime>

#include <string>
#include <utility>
#include <vector>

#include "certificateexpiry.h"

namespace {

using certificate_expiry::State;

// Gives the same moment in both forms, milliseconds and text. The end must be in UTC, because the
// text is printed as it stands and only then marked GMT.
velk::x509::Certificate endingAt(const QDateTime &end)
{
    velk::x509::Certificate certificate;
    certificate.notAfterMs = end.toMSecsSinceEpoch();
    certificate.notAfter = end.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " GMT";
    return certificate;
}

TEST(CertificateExpiry, CalendarDaysDecideTheState)
{
    // A fixed day instead of the clock, so the results stay the same whenever the test runs.
    const QDate today(2026, 12, 12);
    // Dates are subtracted, not hours: an end at 23:59:59 today is 0 days and already expired,
    // while one second after midnight tomorrow is 1 day. Up to 0 is expired, 1 to 29 almost
    // expired, and from 30 on valid.
    const struct {
        const char *name;
        QDateTime end;
        int days;
        State state;
    } cases[] = {
        {"later today", QDateTime(today, QTime(23, 59, 59), Qt::UTC), 0, State::Expired},
        {"yesterday", QDateTime(today.addDays(-1), QTime(12, 0), Qt::UTC), -1, State::Expired},
        {"tomorrow just after midnight", QDateTime(today.addDays(1), QTime(0, 0, 1), Qt::UTC), 1, State::AlmostExpired},
        {"in 29 days", QDateTime(today.addDays(29), QTime(8, 0), Qt::UTC), 29, State::AlmostExpired},
        {"in exactly 30 days", QDateTime(today.addDays(30), QTime(0, 0), Qt::UTC), 30, State::Valid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        velk::x509::Certificate certificate = endingAt(c.end);
        EXPECT_EQ(certificate_expiry::daysLeft(certificate, today), c.days);
        EXPECT_EQ(certificate_expiry::stateForDays(c.days), c.state);
        // The same from the end text alone.
        certificate.notAfterMs = 0;
        EXPECT_EQ(certificate_expiry::daysLeft(certificate, today), c.days);
    }
}

TEST(CertificateExpiry, EndTextsAndUnreadableEnds)
{
    const QDate today(2026, 12, 12);
    velk::x509::Certificate certificate;
    certificate.notAfter = "2027-01-11T10:00:00 GMT"; // ISO 8601
    // 19 days are left in December after the 12th, and 11 more in January make 30.
    EXPECT_EQ(certificate_expiry::daysLeft(certificate, today), 30);
    certificate.notAfter = "no date at all";
    EXPECT_FALSE(certificate_expiry::endOfValidity(certificate).isValid());
    EXPECT_EQ(certificate_expiry::daysLeft(certificate, today), 0); // taken as expired
    // The unreadable text stays in place, so the 3 days can only come from the milliseconds.
    certificate.notAfterMs = QDateTime(today.addDays(3), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    EXPECT_EQ(certificate_expiry::daysLeft(certificate, today), 3); // the milliseconds win
}

TEST(CertificateExpiry, PublicSectorIssuersInAnyCase)
{
    // The first two names differ in case as well as wording, and an empty issuer does not count as
    // public sector.
    for (const auto &[issuer, publicSector] : std::vector<std::pair<std::string, bool>>{
             {"KAMU SM NES Sertifika Hizmet Sağlayıcısı", true},
             {"Kamu Sertifikasyon Merkezi", true},
             {"Tolvane Nitelikli CA", false},
             {"", false}}) {
        velk::x509::Certificate certificate;
        certificate.issuerCommonName = issuer;
        EXPECT_EQ(certificate_expiry::isPublicSectorIssuer(certificate), publicSector) << issuer;
    }
}

} // namespace
