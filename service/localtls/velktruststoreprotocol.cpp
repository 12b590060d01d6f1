/*
 * Writes and parses the line protocol between the service and its store program. Each line is
 * words split by single spaces, with free text and paths in hexadecimal so that they cannot break
 * a line, and "-" for an empty value. The service sends a hello, then the root and name, then one
 * line for each store; readServiceLines hands each store to a callback, and the answers are parsed
 * by parseProgramLine. Writers and parsers here mirror each other, so a changed word order needs
 * both sides and a new PROTOCOL_VERSION.
 */
#include "velktruststoreprotocol.h"

#include <QFile>
#include <QStringList>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace velk::localtls::storeprotocol {

namespace {

// Five numbers in the order in which parseState reads them, or "-" when there is no state.
QByteArray stateWord(const std::optional<TrustStoreFileState> &state)
{
    if (!state)
        return "-";
    return QByteArray::number(state->size) + ',' + QByteArray::number(state->modifiedNs) + ',' +
           QByteArray::number(state->changedNs) + ',' + QByteArray::number(state->inode) + ',' +
           QByteArray::number(state->changeCounter);
}

// "-" succeeds without touching *state, so the caller must pass an empty one. Otherwise *state is
// set only when exactly five fields all parse.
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

// The service's lines from a descriptor, one at a time into one buffer: a longer line than the
// protocol allows ends the reading instead of growing it.
class LineReader {
public:
    // Borrows the descriptor and does not close it.
    explicit LineReader(int fd) : fd_(fd) {}
    bool tooLong() const { return tooLong_; }
    // False at the end of the input, after a line too long, or on a read error.
    bool next(QByteArray *line)
    {
        for (;;) {
            // The buffer is searched before reading, since one read can bring several lines and
            // the rest wait here for later calls.
            if (const void *end = std::memchr(buffer_, '\n', have_)) {
                // Counts the line end, so the returned line still carries it.
                const size_t length = size_t(static_cast<const char *>(end) - buffer_) + 1;
                *line = QByteArray(buffer_, int(length));
                have_ -= length;
                std::memmove(buffer_, buffer_ + length, have_);
                return true;
            }
            // Full without a line end: MAX_LINE characters and their '\n' just fit, one character
            // more does not.
            if (have_ == sizeof buffer_) {
                tooLong_ = true;
                return false;
            }
            const ssize_t got = ::read(fd_, buffer_ + have_, sizeof buffer_ - have_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // A last line without its line end still counts.
                *line = QByteArray(buffer_, int(have_));
                // Only a clean end of input delivers the leftover; after a read error it is
                // dropped, as the line may be cut short.
                const bool any = got == 0 && have_ > 0;
                have_ = 0;
                return any;
            }
            have_ += size_t(got);
        }
    }

private:
    // Static, hence shared by all readers: two of them must not be in use at the same time.
    static char buffer_[MAX_LINE + 1];
    const int fd_;
    size_t have_ = 0;
    bool tooLong_ = false;
};

char LineReader::buffer_[MAX_LINE + 1];

bool isHexadecimal(const QByteArray &word)
{
    if (word.isEmpty())
        return false;
    for (char c : word)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool indexOf(const QByteArray &word, int *index)
{
    bool ok = false;
    *index = word.toInt(&ok);
    return ok;
}

} // namespace

QByteArray helloLine()
{
    return "hello " + QByteArray::number(PROTOCOL_VERSION) + '\n';
}

// number stays false for a wrong word count or another first word, so "hello 2" gives 2 while
// "hello" and "hello x" give nothing.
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

// Strict, because QByteArray::fromHex skips characters it does not know. Takes just what hex()
// writes: "4a" passes, while "4A", "4a6" and an empty word are refused.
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

// Sends the path's bytes in the file system's encoding; readServiceLines turns them back with
// decodeName.
QByteArray storeLine(StoreKind kind, const QString &folder)
{
    return "store " + QByteArray(kind == StoreKind::User ? "user " : "firefox ") + hex(QFile::encodeName(folder)) +
           '\n';
}

// Nine words, even when nothing is to be told: index 0, ok, not trusted before, step 2, no
// deletions, no state and no error give "done 0 1 0 2 0 - - -".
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
    // Any word but "1" reads as false for both flags, without refusing the line.
    done.ok = words[2] == "1";
    done.alreadyTrusted = words[3] == "1";
    done.step = words[4].toInt(&ok[1]);
    done.deleteAttempts = words[5].toInt(&ok[2]);
    if (!ok[0] || !ok[1] || !ok[2] || done.index < 0)
        return std::nullopt;
    // Each hash a hexadecimal word ("-" stands for none).
    if (words[6] != "-")
        for (const QByteArray &sha1 : words[6].split(',')) {
            if (!isHexadecimal(sha1))
                return std::nullopt;
            done.deletedSha1Hashes << QString::fromLatin1(sha1);
        }
    const std::optional<QByteArray> error = unhex(words[8]);
    if (!parseState(words[7], &done.state) || !error)
        return std::nullopt;
    done.error = QString::fromUtf8(*error);
    return done;
}

// Returns nothing when the input ended well, or else the reason for stopping. Root and name stay
// in asked for all stores that follow, so they have to come before the first store line.
std::optional<const char *> readServiceLines(int fd, const std::function<void(const StoreAsked &)> &serve)
{
    StoreAsked asked;
    LineReader reader(fd);
    QByteArray line;
    // The service's hello first: another version is not served.
    const QList<QByteArray> hello = reader.next(&line) ? line.trimmed().split(' ') : QList<QByteArray>();
    // A missing or malformed hello is an empty optional, which differs from any version and so is
    // refused here as well.
    if (helloVersion(hello) != PROTOCOL_VERSION) {
        // Static, so that the returned pointer stays valid after the return; the other reasons are
        // string literals.
        static std::string why;
        why = "this store program speaks protocol version " + std::to_string(PROTOCOL_VERSION) + ", the service " +
              heardVersion(hello).toStdString() + ": it is not served";
        return why.c_str();
    }
    while (reader.next(&line)) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        // In each known kind the last word is the hexadecimal text, so it is decoded before the
        // kind is looked at.
        const std::optional<QByteArray> text = words.size() >= 2 ? unhex(words.back()) : std::nullopt;
        if (!text)
            return "a line without its hexadecimal text";
        if (words.size() == 2 && words[0] == "root") {
            asked.rootDer = *text;
        } else if (words.size() == 2 && words[0] == "name") {
            asked.commonName = QString::fromUtf8(*text);
        } else if (words.size() == 3 && words[0] == "store" && (words[1] == "user" || words[1] == "firefox")) {
            asked.kind = words[1] == "user" ? StoreKind::User : StoreKind::Firefox;
            asked.folder = QFile::decodeName(*text);
            serve(asked);
            // Counts store lines only, from 0; this is the number by which an answer names its
            // store.
            ++asked.index;
        } else {
            return "a line of no known kind";
        }
    }
    // next() also returns false at a normal end, so the flag tells the two apart.
    if (reader.tooLong())
        return "a line longer than the protocol allows";
    return std::nullopt;
}

// Does not trim: a line end left on the last word would make unhex refuse a "done" line, so the
// caller removes it first.
std::optional<ProgramLine> parseProgramLine(const QByteArray &line)
{
    const QList<QByteArray> words = line.split(' ');
    ProgramLine said;
    if (words.size() == 2 && words[0] == "read" && indexOf(words[1], &said.index)) {
        said.kind = ProgramLine::Kind::Read;
        return said;
    }
    if (words.size() == 3 && words[0] == "write" && indexOf(words[1], &said.index)) {
        said.kind = ProgramLine::Kind::Write;
        said.written = words[2];
        return said;
    }
    if (std::optional<StoreDone> done = parseDone(words)) {
        said.kind = ProgramLine::Kind::Done;
        // Copied before the move below takes the contents of *done.
        said.index = done->index;
        said.done = std::move(*done);
        return said;
    }
    return std::nullopt;
}

} // namespace velk::localtls::storeprotocol
