#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include "velktruststorerecord.h"

// The lines the service and its store program (tolvane-trust-stores) exchange over a socket, one
// store after the other. Words are separated by one space; every text is hexadecimal, so a folder
// of any name stays one word.
// Each side's first line is "hello <protocol version>": a side that hears another version, or
// another first line, ends the exchange with a record naming both (a package upgrade under a
// running service). The service sends nothing else before the program's hello.
//   service -> program: "root <der>", "name <common name>", then "store <user|firefox> <folder>" each
//   program -> service: "read <n>", "write <n> <create|delete|add>", "done <n> ..." (see StoreDone)
namespace velk::localtls::storeprotocol {

// A line longer than this is no line of the protocol: the other side is ended.
constexpr int MAX_LINE = 256 * 1024;

enum class StoreKind { User, Firefox };

struct StoreDone {
    int index = -1;
    bool ok = false;
    bool alreadyTrusted = false;
    int step = 0; // velk::platform::NssStoreStep
    int deleteAttempts = 0;
    QList<QString> deletedSha1Hashes;
    // The database as the program left it: after its read when nothing was written, else after
    // its last write.
    std::optional<TrustStoreFileState> state;
    QString error;
};

constexpr quint64 PROTOCOL_VERSION = 1;

QByteArray helloLine();
// The version a first line's words name: nothing when they are no hello.
std::optional<quint64> helloVersion(const QList<QByteArray> &words);
// "protocol version <n>", or "no hello", for the record of a first line that does not agree.
QString heardVersion(const QList<QByteArray> &words);

QByteArray hex(const QByteArray &bytes);
QByteArray hex(const QString &text);
// The text of a hexadecimal word; nothing when it is not one.
std::optional<QByteArray> unhex(const QByteArray &word);

QByteArray storeLine(StoreKind kind, const QString &folder);
QByteArray doneLine(const StoreDone &done);
// A "done" line's fields; nothing when the line is damaged.
std::optional<StoreDone> parseDone(const QList<QByteArray> &words);

// The program's side. One store as the service asked for it, with the root and name given before.
struct StoreAsked {
    int index = 0;
    StoreKind kind = StoreKind::User;
    QString folder;
    QByteArray rootDer;
    QString commonName;
};
// Reads the service's lines from fd to their end, one line at most MAX_LINE bytes in one buffer,
// and serves each store as it is named. Nothing at a clean end; else why the lines were refused
// (the program then ends).
std::optional<const char *> readServiceLines(int fd, const std::function<void(const StoreAsked &)> &serve);

// The service's side: one line of the program, without its line end; nothing when it is no line
// of the protocol. The index is the program's own count of the stores it was given.
struct ProgramLine {
    enum class Kind { Read, Write, Done };
    Kind kind = Kind::Read;
    int index = -1;
    QByteArray written; // Write: what was written (create, delete or add)
    StoreDone done;     // Done
};
std::optional<ProgramLine> parseProgramLine(const QByteArray &line);

} // namespace velk::localtls::storeprotocol
