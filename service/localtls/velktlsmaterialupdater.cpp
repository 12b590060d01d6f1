/*
 * Keeps TLS material in a settings store up to date from a server, with a local file as the first
 * source when the store is incomplete. A single-shot timer drives it: checkForUpdate sends one
 * request, onReplyFinished validates and stores the reply, and the outcome is saved as the time of
 * the next check, from which the timer is armed again. That schedule lives in the store, so it
 * survives a restart. m_running gates the timer, and m_pendingReply keeps a second request from
 * starting beside the first.
 */
#include "velktlsmaterialupdater.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>

#include <memory>

#include "velk-platform-settings.h"

namespace {

// Five minutes, used after a failure while the store still lacks some of the material.
constexpr int FAILURE_RETRY_WITHOUT_MATERIAL_MS = 300000;
// The largest int, since QTimer takes its interval as one; about 24.8 days. A refresh due in 30
// days (2592000000 ms) is cut to this, and the check runs when the timer fires.
constexpr qint64 MAX_TIMER_MS = 2147483647;
// A bundle is a few kilobytes; anything far larger is not one.
constexpr qint64 MAX_BUNDLE_BYTES = 1024 * 1024;

const char *const KEY_PREFIX = "VelkSslRemoteSigner/";
// Names in the store and in the bootstrap file. Position ties each letter to its reply member, so
// both arrays must change together, along with the count of 10 in saveBundleToRegistry.
const char *const MATERIAL_LETTERS[] = {"a", "b", "n", "e", "d", "p", "q", "x", "y", "z"};
// Reply member for each letter, in the same order.
const char *const REPLY_MEMBERS[] = {"certificate", "intermediate", "n", "e", "d", "p", "q", "dp", "dq", "qinv"};

QString key(const char *name)
{
    return QLatin1String(KEY_PREFIX) + QLatin1String(name);
}

// The store holds private key parts: written as every per-user store of ours, owner-only.
std::unique_ptr<velk::platform::SettingsStore> openStore()
{
    return velk::platform::openTlsMaterialSettings();
}

// setValue reports no error itself; the status is meaningful for the write only after sync.
QSettings::Status syncStore(velk::platform::SettingsStore &settings)
{
    settings.sync();
    return settings.status();
}

// Keeps whole seconds. The callers pass UTC times, so the text ends in Z and reads back as UTC.
QString iso(const QDateTime &when)
{
    return when.toString(Qt::ISODate);
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

VelkTlsMaterialUpdater::VelkTlsMaterialUpdater(QObject *parent) : QObject(parent)
{
    // Single shot, because the delay to the next check depends on how the last one ended.
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, &VelkTlsMaterialUpdater::checkForUpdate);
}

void VelkTlsMaterialUpdater::setUpdateUrl(const QUrl &url)
{
    m_updateUrl = url;
}

// Zero and negative values leave the current interval in place. A new interval counts from the
// next saved attempt; the time already in the store does not move.
void VelkTlsMaterialUpdater::setIntervalMs(int ms)
{
    if (ms > 0)
        m_intervalMs = ms;
}

void VelkTlsMaterialUpdater::setTransferTimeoutMs(int ms)
{
    if (ms > 0)
        m_transferTimeoutMs = ms;
}

void VelkTlsMaterialUpdater::start()
{
    if (m_running)
        return;
    // Set before scheduling, since scheduleNextCheckFromSettings does nothing while it is false.
    m_running = true;
    if (!hasTlsMaterialInRegistry()) {
        QString error;
        // A failure here is only logged: the first check can still bring the material from the
        // server.
        if (!tryBootstrapFromLocalFile(&error))
            qWarning().noquote() << "VelkTlsMaterialUpdater: local bootstrap failed:" << error;
    }
    scheduleNextCheckFromSettings();
}

void VelkTlsMaterialUpdater::stop()
{
    // Cleared before the abort, because the abort can run onReplyFinished and failAttempt, which
    // would otherwise arm the timer again.
    m_running = false;
    m_checkTimer.stop();
    if (QNetworkReply *reply = m_pendingReply) {
        // The toolkit reports the abort as the reply's end, handled like any network error.
        reply->abort();
        // Still the same reply means that onReplyFinished has not run for it. It is then detached,
        // so that a later signal cannot reach this object, and deleted here instead of there.
        if (m_pendingReply == reply) {
            m_pendingReply = nullptr;
            disconnect(reply, nullptr, this, nullptr);
            reply->deleteLater();
        }
    }
}

bool VelkTlsMaterialUpdater::bootstrapFromLocalFileIfNeeded(QString *error)
{
    return hasTlsMaterialInRegistry() || tryBootstrapFromLocalFile(error);
}

// All ten letters must be present and not empty; one missing part makes the whole material count
// as absent. The stored version is not looked at.
bool VelkTlsMaterialUpdater::hasTlsMaterialInRegistry() const
{
    const auto settings = openStore();
    for (const char *letter : MATERIAL_LETTERS) {
        if (settings->value(key(letter)).toString().isEmpty())
            return false;
    }
    return true;
}

// With complete material a failure can wait for the normal interval; without it the retry comes
// after five minutes.
int VelkTlsMaterialUpdater::failureRetryDelayMs() const
{
    return hasTlsMaterialInRegistry() ? m_intervalMs : FAILURE_RETRY_WITHOUT_MATERIAL_MS;
}

// Missing, blank and unreadable times all come back as an invalid QDateTime, which the scheduler
// takes as "check now".
QDateTime VelkTlsMaterialUpdater::readNextRefreshUtc() const
{
    const QString text = openStore()->value(key("nextRefreshUtc")).toString();
    if (text.trimmed().isEmpty())
        return {};
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    return when.isValid() ? when.toUTC() : QDateTime();
}

void VelkTlsMaterialUpdater::restartTimer(qint64 ms)
{
    m_checkTimer.stop();
    // Bounded as 64 bits before the cast: a negative delay becomes 0, and a long one cannot wrap
    // round to a negative int.
    m_checkTimer.start(static_cast<int>(qBound<qint64>(0, ms, MAX_TIMER_MS)));
}

// Works from the stored time alone, so callers save the new attempt times first. A time equal to
// now counts as passed.
void VelkTlsMaterialUpdater::scheduleNextCheckFromSettings()
{
    if (!m_running)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime next = readNextRefreshUtc();
    if (!next.isValid()) {
        qDebug().noquote() << "VelkTlsMaterialUpdater: no previous refresh schedule found, checking immediately";
        restartTimer(0);
    } else if (now < next) {
        qDebug().noquote() << "VelkTlsMaterialUpdater: next refresh scheduled" << "nextRefreshUtc:" << iso(next);
        restartTimer(now.msecsTo(next));
    } else {
        qDebug().noquote() << "VelkTlsMaterialUpdater: refresh time has passed, checking immediately"
                           << "nextRefreshUtc:" << iso(next);
        restartTimer(0);
    }
}

void VelkTlsMaterialUpdater::scheduleNextCheckAfterMs(int ms)
{
    if (m_running)
        restartTimer(qMax(ms, 0));
}

void VelkTlsMaterialUpdater::scheduleNextCheckAt(const QDateTime &when)
{
    if (m_running)
        restartTimer(QDateTime::currentDateTimeUtc().msecsTo(when));
}

void VelkTlsMaterialUpdater::failAttempt(const QString &message)
{
    qWarning().noquote() << message;
    emit updateFailed(message);
    // Must come before the scheduling, which reads this time back. In the other order the old
    // time, already passed, would start the next check at once, and a failing server would be
    // asked in a tight loop.
    saveAttemptTimesToRegistry(false, failureRetryDelayMs());
    scheduleNextCheckFromSettings();
}

void VelkTlsMaterialUpdater::checkForUpdate()
{
    if (!m_running)
        return;
    if (m_updateUrl.isEmpty() || !m_updateUrl.isValid()) {
        failAttempt(QStringLiteral("VelkTlsMaterialUpdater: update URL is empty or invalid"));
        return;
    }
    // Returns without arming the timer, because the end of the running request does that.
    if (m_pendingReply) {
        qDebug().noquote() << "VelkTlsMaterialUpdater: update already in progress";
        return;
    }
    QNetworkRequest request(m_updateUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("X-Tolvane-Component", "TolvaneService");
    request.setTransferTimeout(m_transferTimeoutMs);
    qDebug().noquote() << "VelkTlsMaterialUpdater: checking TLS material update" << m_updateUrl.toString();
    m_lastRequest = {std::chrono::steady_clock::now(), request.transferTimeout(), {}};
    m_pendingReply = m_network.get(request);
    connect(m_pendingReply, &QNetworkReply::finished, this, &VelkTlsMaterialUpdater::onReplyFinished);
    // The lambda captures this reply and not the member, which onReplyFinished resets to null.
    QNetworkReply *reply = m_pendingReply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        // Stops an oversized download while it is still arriving; the abort then reaches
        // onReplyFinished as a network error.
        if (received > MAX_BUNDLE_BYTES)
            reply->abort();
    });
}

void VelkTlsMaterialUpdater::onReplyFinished()
{
    QNetworkReply *reply = m_pendingReply;
    // Cleared before anything else, so that stop() sees the reply as handled and a new check is
    // not taken for a second one.
    m_pendingReply = nullptr;
    if (!reply)
        return;
    m_lastRequest.ended = std::chrono::steady_clock::now();
    if (reply->error() != QNetworkReply::NoError) {
        const QString message = QStringLiteral("VelkTlsMaterialUpdater: network error: %1").arg(reply->errorString());
        reply->deleteLater();
        failAttempt(message);
        return;
    }
    const QByteArray body = reply->read(MAX_BUNDLE_BYTES);
    reply->deleteLater();

    int version = 0;
    QString error;
    QMap<QString, QVariant> data;
    // saveBundleToRegistry also returns true for a version that is not newer. Such a reply counts
    // as a success and still emits materialUpdated, so listeners can hear the same version again.
    if (!validateBundle(body, &version, &error, &data) || !saveBundleToRegistry(data, version, &error)) {
        failAttempt(error);
        return;
    }
    saveAttemptTimesToRegistry(true, m_intervalMs);
    qDebug().noquote() << "VelkTlsMaterialUpdater: TLS material update attempt completed successfully" << "version:" << version;
    emit materialUpdated(version);
    scheduleNextCheckFromSettings();
}

// Clears the outputs at the start and fills them only after the last check, so a refused bundle
// leaves version 0 and an empty map.
bool VelkTlsMaterialUpdater::validateBundle(const QByteArray &body, int *version, QString *error,
                                            QMap<QString, QVariant> *data) const
{
    if (version)
        *version = 0;
    if (data)
        data->clear();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: invalid JSON: %1").arg(parseError.errorString()));
    const QJsonObject reply = document.object();
    // Only the JSON boolean true passes; an absent member, the number 1 or the text "true" is
    // refused.
    if (reply.value(QStringLiteral("isSuccess")) != QJsonValue(true))
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: server returned isSuccess=false"));
    if (!reply.value(QStringLiteral("data")).isObject())
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: response.data is missing or invalid"));
    const QMap<QString, QVariant> members = reply.value(QStringLiteral("data")).toObject().toVariantMap();
    const int received = members.value(QStringLiteral("version")).toInt();
    // toInt gives 0 for a missing or unreadable version, so this one test covers those cases as
    // well.
    if (received < 1)
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: bundle version is missing or invalid"));
    for (const char *member : REPLY_MEMBERS) {
        const QString text = members.value(QLatin1String(member)).toString();
        if (text.trimmed().isEmpty())
            return fail(error, QStringLiteral("VelkTlsMaterialUpdater: missing bundle field: %1").arg(QLatin1String(member)));
        if (QByteArray::fromBase64(text.toLatin1()).isEmpty())
            return fail(error,
                        QStringLiteral("VelkTlsMaterialUpdater: field is not valid base64: %1").arg(QLatin1String(member)));
    }
    if (version)
        *version = received;
    if (data)
        *data = members;
    return true;
}

bool VelkTlsMaterialUpdater::saveBundleToRegistry(const QMap<QString, QVariant> &data, int version, QString *error)
{
    const auto settings = openStore();
    const int stored = settings->value(key("v"), 0).toInt();
    // With version 7 stored, a received 7 or 6 writes nothing and 8 replaces the material.
    if (stored >= version) {
        qDebug().noquote() << "VelkTlsMaterialUpdater: received version is not newer" << "current:" << stored
                           << "received:" << version;
        return true;
    }
    // Pairs the two arrays by position: at i = 7 the reply's "dp" is stored under the letter "x".
    for (int i = 0; i < 10; ++i)
        settings->setValue(key(MATERIAL_LETTERS[i]), data.value(QLatin1String(REPLY_MEMBERS[i])).toString());
    settings->setValue(key("v"), version);
    const QSettings::Status status = syncStore(*settings);
    if (status != QSettings::NoError)
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: registry sync failed, status: %1").arg(status));
    return true;
}

void VelkTlsMaterialUpdater::saveAttemptTimesToRegistry(bool success, int delayMs)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime next = now.addMSecs(delayMs);
    const auto settings = openStore();
    settings->setValue(key("lastAttemptUtc"), iso(now));
    // Left alone after a failure, so lastRefreshUtc keeps the time of the last success while
    // lastAttemptUtc moves on.
    if (success)
        settings->setValue(key("lastRefreshUtc"), iso(now));
    settings->setValue(key("nextRefreshUtc"), iso(next));
    syncStore(*settings);
    qDebug().noquote() << "VelkTlsMaterialUpdater:" << (success ? "successful attempt saved" : "failed attempt saved")
                       << "lastAttemptUtc:" << iso(now) << "nextRefreshUtc:" << iso(next) << "delayMs:" << delayMs;
}

bool VelkTlsMaterialUpdater::tryBootstrapFromLocalFile(QString *error)
{
    if (hasTlsMaterialInRegistry())
        return true;
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/data.tl1");
    QFile file(path);
    if (!file.exists())
        return fail(error, QStringLiteral("bootstrap file not found: %1").arg(path));
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("bootstrap file could not be opened: %1").arg(path));
    const QByteArray content = file.read(MAX_BUNDLE_BYTES);
    file.close();
    int version = 0;
    QMap<QString, QVariant> fields;
    if (!parseBootstrapBundle(content, &version, error, &fields) || !saveBootstrapBundleToRegistry(fields, version, error))
        return false;
    qDebug().noquote() << "VelkTlsMaterialUpdater: bootstrap TLS material loaded from local file" << path << "version:" << version;
    return true;
}

// Reads text such as "TL1|v:3|a:...|b:...", with fields in any order. A repeated name keeps its
// last value, and unknown names are carried along without an error.
bool VelkTlsMaterialUpdater::parseBootstrapBundle(const QByteArray &content, int *version, QString *error,
                                                  QMap<QString, QVariant> *fields) const
{
    if (version)
        *version = 0;
    if (fields)
        fields->clear();
    // Everything from the first NUL byte on is ignored.
    const int nul = content.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? content : content.left(nul)).trimmed();
    const QString header = QStringLiteral("TL1|");
    if (!text.startsWith(header))
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: invalid bootstrap header"));
    QMap<QString, QVariant> read;
    for (const QString &field : text.mid(header.size()).split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const int colon = field.indexOf(QLatin1Char(':'));
        // No colon (-1) or no name before it (0) drops the field silently; if it was a required
        // one, the checks below report it as missing.
        if (colon <= 0)
            continue;
        const QString name = field.left(colon).trimmed();
        const QString value = field.mid(colon + 1).trimmed();
        // Empty values are not kept, so contains() below also means that there is a value.
        if (!name.isEmpty() && !value.isEmpty())
            read.insert(name, value);
    }
    const int parsed = read.value(QStringLiteral("v")).toString().toInt();
    if (parsed < 1)
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: bootstrap version is missing or invalid"));
    for (const char *letter : MATERIAL_LETTERS) {
        if (!read.contains(QLatin1String(letter)))
            return fail(error, QStringLiteral("VelkTlsMaterialUpdater: bootstrap missing field: %1").arg(QLatin1String(letter)));
        if (QByteArray::fromBase64(read.value(QLatin1String(letter)).toString().toLatin1()).isEmpty())
            return fail(error, QStringLiteral("VelkTlsMaterialUpdater: bootstrap field is not valid base64: %1")
                                   .arg(QLatin1String(letter)));
    }
    if (version)
        *version = parsed;
    if (fields)
        *fields = read;
    return true;
}

bool VelkTlsMaterialUpdater::saveBootstrapBundleToRegistry(const QMap<QString, QVariant> &fields, int version,
                                                           QString *error)
{
    const bool complete = hasTlsMaterialInRegistry();
    const auto settings = openStore();
    const int stored = settings->value(key("v"), 0).toInt();
    // An incomplete store is rewritten whatever its version: with 5 stored but one letter empty, a
    // bootstrap file of version 3 replaces all letters and sets the version to 3.
    if (stored >= version && complete) {
        qDebug().noquote() << "VelkTlsMaterialUpdater: bootstrap version is not newer" << "current:" << stored
                           << "bootstrap:" << version;
        return true;
    }
    for (const char *letter : MATERIAL_LETTERS)
        settings->setValue(key(letter), fields.value(QLatin1String(letter)).toString());
    settings->setValue(key("v"), version);
    const QSettings::Status status = syncStore(*settings);
    if (status != QSettings::NoError)
        return fail(error, QStringLiteral("VelkTlsMaterialUpdater: bootstrap registry sync failed, status: %1").arg(status));
    return true;
}
