// The request's "signingTime": local clock digits read through the system's time zone database.

#include <algorithm>
#include <ctime>
#include <optional>

#include <QDateTime>

#include "kxsigner-commands.h"

namespace velk::kxsigner::request {

namespace {

bool sameWallTime(const std::tm &a, const std::tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The moment whose local time shows these fields with daylight saving time on or off. mktime
// never fails on a time it cannot read so: it moves the fields, which the round trip shows.
std::optional<std::time_t> momentShowing(const std::tm &wall, int daylightSaving)
{
    std::tm fields = wall;
    fields.tm_isdst = daylightSaving;
    const std::time_t moment = std::mktime(&fields);
    std::tm shown{};
    if (!localtime_r(&moment, &shown) || !sameWallTime(shown, wall))
        return std::nullopt;
    return moment;
}

} // namespace

QDateTime signingTime(const QString &time, bool *skipped)
{
    if (skipped)
        *skipped = false;
    if (time.isEmpty())
        return QDateTime();
    // The digits as written: Qt's own reading of a local time uses its zone data, which lacks
    // the offsets of old dates and refuses skipped times as unreadable.
    const QDateTime digits = QDateTime::fromString(time + QLatin1String(" UTC"),
                                                   QLatin1String(CLIENT_DATETIME_FORMAT) + QLatin1String(" t"));
    if (!digits.isValid())
        return QDateTime();
    std::tm wall{};
    wall.tm_year = digits.date().year() - 1900;
    wall.tm_mon = digits.date().month() - 1;
    wall.tm_mday = digits.date().day();
    wall.tm_hour = digits.time().hour();
    wall.tm_min = digits.time().minute();
    wall.tm_sec = digits.time().second();
    // Both readings hold for a time shown twice: the one with daylight saving time on is the
    // earlier. Neither holds for a time the clocks skipped.
    const std::optional<std::time_t> summer = momentShowing(wall, 1);
    const std::optional<std::time_t> winter = momentShowing(wall, 0);
    if (!summer && !winter) {
        if (skipped)
            *skipped = true;
        return QDateTime();
    }
    const std::time_t moment = summer && winter ? std::min(*summer, *winter) : summer ? *summer : *winter;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(moment), Qt::UTC);
}

QDateTime signingTime(const QJsonObject &request, bool *skipped)
{
    return signingTime(text(request, "signingTime"), skipped);
}

} // namespace velk::kxsigner::request
