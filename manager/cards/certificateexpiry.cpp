/*
 * Works out when a certificate ends and turns that into whole days, a state and a Turkish text of
 * the time left. daysLeft builds on endOfValidity, which falls back to endFromText, and
 * stateForDays takes a number of that kind. The text is computed apart from this, from two plain
 * dates. Nothing here keeps state or reads the clock, so callers pass in today's date.
 */
#include "certificateexpiry.h"

#include <QString>
#include <QTimeZone>

namespace certificate_expiry {

QDateTime endOfValidity(const velk::x509::Certificate &certificate)
{
    if (certificate.notAfterMs >= 1)
        return QDateTime::fromMSecsSinceEpoch(certificate.notAfterMs, Qt::UTC);
    const QString text = QString::fromUtf8(certificate.notAfter.c_str());
    QDateTime end = QDateTime::fromString(QString(text).remove(QStringLiteral(" GMT")), Qt::ISODate);
    if (!end.isValid())
        return endFromText(text);
    // Declares the parsed digits to be UTC without shifting them; read as local time, the end
    // could fall on another day.
    end.setTimeSpec(Qt::UTC);
    return end;
}

QDateTime endFromText(QString text)
{
    text.remove(QStringLiteral(" GMT"));
    QDateTime end = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    end.setTimeSpec(Qt::UTC);
    return end;
}

int daysLeft(const velk::x509::Certificate &certificate, const QDate &todayUtc)
{
    const QDateTime end = endOfValidity(certificate);
    // Given to stateForDays, this 0 makes an unreadable end Expired.
    if (!end.isValid())
        return 0;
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

bool isOwnIssuer(const velk::x509::Certificate &certificate)
{
    const QString issuer = QString::fromStdString(certificate.issuerCommonName);
    return issuer.contains(QLatin1String("tolvane"), Qt::CaseInsensitive) ||
           issuer.contains(QLatin1String("dunvale"), Qt::CaseInsensitive);
}

QString remainingTimeText(const QDate &end, const QDate &today, bool requireNotPast)
{
    const int total = 360 * (end.year() - today.year()) + 30 * (end.month() - today.month()) + (end.day() - today.day());
    const int years = total / 360;
    const int rest = total % 360;
    int months = rest / 30;
    int days = rest % 30;
    // The borrowed month gets its true length: 15 January to 10 March 2024 gives 55, so 1 month
    // and 25 days, and February's 29 days turn the 25 into 24.
    if (end.day() < today.day()) {
        const QDate monthBefore = QDate(end.year(), end.month(), 1).addMonths(-1);
        days += monthBefore.daysInMonth() - 30;
    }
    // The 1st to the 31st counts as 30, a full month; it is shown as 30 days instead, so 1 to 31
    // January gives "Son 30 Gün".
    if (today.day() == 1 && end.day() == 31) {
        days = 30;
        months -= 1;
    }
    QString text;
    if (total > -360 && total < 360 && months <= 2 && (!requireNotPast || today.daysTo(end) >= 0))
        text += QStringLiteral("Son");
    else if (total >= 360)
        text += QStringLiteral(" %1 Yıl").arg(years);
    if (months > 0)
        text += QStringLiteral(" %1 Ay").arg(months);
    if (days > 0)
        text += QStringLiteral(" %1 Gün").arg(days);
    return text;
}

} // namespace certificate_expiry
