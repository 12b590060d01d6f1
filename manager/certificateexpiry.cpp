/*
 * Turns a certificate's end date into whole UTC days left and then into a state; an unreadable end
 * gives 0 days and so counts as expired.
 */
#include "certificateexpiry.h"

#include <QString>
#include <QTimeZone>

namespace certificate_expiry {

QDateTime endOfValidity(const velk::x509::Certificate &certificate)
{
    if (certificate.notAfterMs >= 1)
        return QDateTime::fromMSecsSinceEpoch(certificate.notAfterMs, Qt::UTC);
    QString text = QString::fromUtf8(certificate.notAfter.c_str());
    text.remove(QStringLiteral(" GMT"));
    QDateTime end = QDateTime::fromString(text, Qt::ISODate);
    if (!end.isValid())
        end = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Relabels the time without shifting it: 12:00 read from the text becomes 12:00 UTC.
    end.setTimeSpec(Qt::UTC);
    return end;
}

int daysLeft(const velk::x509::Certificate &certificate, const QDate &todayUtc)
{
    const QDateTime end = endOfValidity(certificate);
    if (!end.isValid())
        return 0;
    // Compares dates only, so an end at 23:59 today gives 0, which stateForDays takes as expired.
    return static_cast<int>(todayUtc.daysTo(end.date()));
}

State stateForDays(int days)
{
    if (days <= 0)
        return State::Expired;
    if (days < 30)
        return State::AlmostExpired;
    return State::Valid;
}

bool isPublicSectorIssuer(const velk::x509::Certificate &certificate)
{
    return QString::fromUtf8(certificate.issuerCommonName.c_str()).toLower().contains(QLatin1String("kamu"));
}

} // namespace certificate_expiry
