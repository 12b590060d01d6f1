#include "velktruststoreprotocol.h"

#include <QFile>
#include <QStringList>

namespace velk::localtls::storeprotocol {

namespace {

QByteArray stateWord(const std::optional<TrustStoreFileState> &state)
{
    if (!state)
        return "-";
    return QByteArray::number(state->size) + ',' + QByteArray::number(state->modifiedNs) + ',' +
           QByteArray::number(state->changedNs) + ',' + QByteArray::number(state->inode) + ',' +
           QByteArray::number(state->changeCounter);
}

bool parseState(const QByteArray &word, std::optional<TrustStoreFileState> *state)
{
    if (word == "-")
        return true;
    const QList<QByteArray> fields = word.split(',');
    if (fields.size() != 5)
        return false;
    bool ok[5] = {};
    TrustStoreFileState parsed;
    parsed.size = fields[0].toLongLong(&ok[0]);
    parsed.modifiedNs = fields[1].toLongLong(&ok[1]);
    parsed.changedNs = fields[2].toLongLong(&ok[2]);
    parsed.inode = fields[3].toULongLong(&ok[3]);
    parsed.changeCounter = fields[4].toUInt(&ok[4]);
    for (bool each : ok)
        if (!each)
            return false;
    *state = parsed;
    return true;
}

} // namespace

QByteArray helloLine()
{
    return "hello " + QByteArray::number(PROTOCOL_VERSION) + '\n';
}

std::optional<quint64> helloVersion(const QList<QByteArray> &words)
{
    bool number = false;
    const quint64 version = words.size() == 2 && words[0] == "hello" ? words[1].toULongLong(&number) : 0;
    return number ? std::optional<quint64>(version) : std::nullopt;
}

QString heardVersion(const QList<QByteArray> &words)
{
    const std::optional<quint64> version = helloVersion(words);
    return version ? QStringLiteral("protocol version %1").arg(*version) : QStringLiteral("no hello");
}

QByteArray hex(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QByteArray("-") : bytes.toHex();
}

QByteArray hex(const QString &text)
{
    return hex(text.toUtf8());
}

std::optional<QByteArray> unhex(const QByteArray &word)
{
    if (word == "-")
        return QByteArray();
    if (word.isEmpty() || word.size() % 2 != 0)
        return std::nullopt;
    for (char c : word)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return QByteArray::fromHex(word);
}

QByteArray storeLine(StoreKind kind, const QString &folder)
{
    return "store " + QByteArray(kind == StoreKind::User ? "user " : "firefox ") + hex(QFile::encodeName(folder)) +
           '\n';
}

QByteArray doneLine(const StoreDone &done)
{
    QByteArray deleted;
    for (const QString &sha1 : done.deletedSha1Hashes)
        deleted += (deleted.isEmpty() ? "" : ",") + sha1.toLatin1();
    return "done " + QByteArray::number(done.index) + ' ' + (done.ok ? "1 " : "0 ") +
           (done.alreadyTrusted ? "1 " : "0 ") + QByteArray::number(done.step) + ' ' +
           QByteArray::number(done.deleteAttempts) + ' ' + (deleted.isEmpty() ? QByteArray("-") : deleted) + ' ' +
           stateWord(done.state) + ' ' + hex(done.error) + '\n';
}

std::optional<StoreDone> parseDone(const QList<QByteArray> &words)
{
    if (words.size() != 9 || words[0] != "done")
        return std::nullopt;
    StoreDone done;
    bool ok[3] = {};
    done.index = words[1].toInt(&ok[0]);
    done.ok = words[2] == "1";
    done.alreadyTrusted = words[3] == "1";
    done.step = words[4].toInt(&ok[1]);
    done.deleteAttempts = words[5].toInt(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2] || done.index < 0)
        return std::nullopt;
    if (words[6] != "-")
        for (const QByteArray &sha1 : words[6].split(','))
            done.deletedSha1Hashes << QString::fromLatin1(sha1);
    const std::optional<QByteArray> error = unhex(words[8]);
    if (!parseState(words[7], &done.state) || !error)
        return std::nullopt;
    done.error = QString::fromUtf8(*error);
    return done;
}

} // namespace velk::localtls::storeprotocol
