#pragma once

// The clock and the fresh values a reply shows, held still in a test build so that replies can
// be kept as reference files and compared byte for byte. Compiled in only with
// TOLVANE_TEST_SEAMS: a shipped program reads the clock and the random source, nothing else.
//
// TOLVANE_TEST_FIXED_CLOCK=<ISO 8601 UTC time, e.g. 2024-03-05T10:00:00Z> makes
//   - every nonce carry that time, step 2 and a counted filler, and the nonce check compare with it;
//   - a certificate's expiry and remaining days, and the HTTP sessions' last uses and expiry, count
//     from that time;
//   - the signing time of a CAdES signature without a requested time, and of every XAdES
//     signature, that time;
//   - the XAdES Ids counted from the program's start (00000000-0000-4000-8000-000000000001, ...).
//
// TOLVANE_TEST_LOG_BOUND=<bytes> puts the log's size bound there in place of MAX_LOG_FILE_SIZE,
// read when the log is configured: a program's log passes it within a few requests.
//
// Waits a test decides, whatever the machine's speed (testWaitMs):
//   - TOLVANE_TEST_NO_TRAY_AFTER_MS: the manager's wait for a tray before its window opens;
//   - TOLVANE_TEST_TLS_FOLDER_WAIT_MS: a service start's wait for the local TLS folder's lock.

#include <QDateTime>

#include <cstdint>

#ifdef TOLVANE_TEST_SEAMS
#include <QByteArray>
#include <QString>
#include <atomic>
#include <string>
#endif

namespace velk::testseams {

#ifdef TOLVANE_TEST_SEAMS
// Invalid when the variable is not set (or holds no time).
inline QDateTime fixedClock()
{
    static const QDateTime fixed = [] {
        const QByteArray text = qgetenv("TOLVANE_TEST_FIXED_CLOCK");
        const QDateTime time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
        return time.isValid() ? time.toUTC() : QDateTime();
    }();
    return fixed;
}

// The next counted UUID (upper case, as a random one is written).
inline std::string countedUuid()
{
    static std::atomic<long long> count{0};
    return QString::asprintf("00000000-0000-4000-8000-%012lld", ++count).toStdString();
}
#endif

// Now, as local time (in UTC when held still).
inline QDateTime now()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const QDateTime fixed = fixedClock(); fixed.isValid())
        return fixed;
#endif
    return QDateTime::currentDateTime();
}

// Now, in UTC.
inline QDateTime nowUtc()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const QDateTime fixed = fixedClock(); fixed.isValid())
        return fixed;
#endif
    return QDateTime::currentDateTimeUtc();
}

// Now, in milliseconds since 1970 (UTC).
inline qint64 nowMSecsSinceEpoch()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const QDateTime fixed = fixedClock(); fixed.isValid())
        return fixed.toMSecsSinceEpoch();
#endif
    return QDateTime::currentMSecsSinceEpoch();
}

// The log's size bound: the shipped one, or the test's.
inline std::uint64_t logSizeBound(std::uint64_t shipped)
{
#ifdef TOLVANE_TEST_SEAMS
    bool valid = false;
    const qulonglong bound = qgetenv("TOLVANE_TEST_LOG_BOUND").toULongLong(&valid);
    if (valid && bound > 0)
        return bound;
#endif
    return shipped;
}

// A wait in milliseconds: the shipped one, or the test's from the named variable.
inline int testWaitMs([[maybe_unused]] const char *variable, int shipped)
{
#ifdef TOLVANE_TEST_SEAMS
    if (const int wait = qEnvironmentVariableIntValue(variable); wait > 0)
        return wait;
#endif
    return shipped;
}

} // namespace velk::testseams
