#pragma once

#include <QJsonArray>
#include <QSettings>
#include <QString>

#include <chrono>

// The system-wide settings store shared by the programs of this computer (system scope,
// organisation "Tolvane", application "SharedSettings"). Made on first use, thread-safely;
// lives until the process exits.
QSettings *sharedSettings();

// "device" here is this computer, not a card or token (those are under devices/).
namespace velk::device {

// Lower-case hex SHA-256 (64 digits) over the operating system, kernel, processor, host
// name and the hardware addresses of the up, non-loopback interfaces. Always true.
bool generateUniqueComputerFingerprint(QString &fingerprint);

// Stores the array as the certificate snapshot (compact JSON, its SHA-256, the time) under
// the snapshot lock. False with "Could not acquire lock to write snapshot." when the lock
// cannot be had within 2 seconds; the store is then untouched.
bool writeCertificateSnapshotToSharedSettings(const QJsonArray &certificates, QString &error);

// Hands out the stored snapshot when it differs from the one last marked as sent: then
// `certificates` and `hash` are filled. True with both empty when there is no snapshot or
// nothing new; false with "Could not acquire lock to read snapshot." or
// "Snapshot JSON parse error.".
bool readSnapshotIfChanged(QJsonArray &certificates, QString &hash, QString &error);

// Records `hash` as sent (with the time), so readSnapshotIfChanged stops handing it out.
void markSnapshotSent(const QString &hash);

#ifdef TOLVANE_TEST_SEAMS
// Test builds: the snapshot lock's wait in place of 2 seconds (0: the 2 seconds again), for a
// test whose threads must each get their turn however slowly the machine runs them.
void setSnapshotLockWaitForTests(int milliseconds);
#endif

// The clock the snapshot lock's wait reads and its pause between tries of a held lock file.
class SnapshotLockClock {
public:
    virtual ~SnapshotLockClock() = default;
    virtual std::chrono::milliseconds now() = 0;
    virtual void pause(std::chrono::milliseconds span) = 0;
};

#ifdef TOLVANE_TEST_SEAMS
// Test builds: the lock's wait on this clock (nullptr: the steady clock again), so that a test
// reads how long the lock was waited for without waiting that long.
void setSnapshotLockClockForTests(SnapshotLockClock *clock);
#endif

} // namespace velk::device

namespace velk::text {

// Title case for names with Turkish casing: "  AHMET   IŞIK " gives "Ahmet Işık".
// Lower-cases everything, upper-cases the first letter of each word, joins the words with
// single blanks.
QString toTitleCaseSmart(const QString &text);

} // namespace velk::text
