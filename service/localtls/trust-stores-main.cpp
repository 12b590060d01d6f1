// tolvane-trust-stores: the service's store program. Makes the browsers' NSS stores trust the local
// root, one store after the other, as the service asks over its standard input, and tells it how
// each went on its standard output (see velktruststoreprotocol.h). A process of its own: a store
// that hangs (a database on a network home that does not answer) holds this process only, and the
// service ends it and goes on with the other stores.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#ifdef TOLVANE_TEST_SEAMS
#include <chrono>
#include <thread>
#endif

#include "velk-platform-nss-trust.h"
#include "velktruststoreprotocol.h"
#include "velktruststorerecord.h"

namespace protocol = velk::localtls::storeprotocol;

namespace {

// The service's lines from standard input, one at a time into one buffer: a longer line than the
// protocol allows ends the program instead of growing it.
class LineReader {
public:
    bool tooLong() const { return tooLong_; }
    // False at the end of the input, after a line too long, or on a read error.
    bool next(QByteArray *line)
    {
        for (;;) {
            if (const void *end = std::memchr(buffer_, '\n', have_)) {
                const size_t length = size_t(static_cast<const char *>(end) - buffer_) + 1;
                *line = QByteArray(buffer_, int(length));
                have_ -= length;
                std::memmove(buffer_, buffer_ + length, have_);
                return true;
            }
            if (have_ == sizeof buffer_) {
                tooLong_ = true;
                return false;
            }
            const ssize_t got = ::read(STDIN_FILENO, buffer_ + have_, sizeof buffer_ - have_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // A last line without its line end still counts.
                *line = QByteArray(buffer_, int(have_));
                const bool any = got == 0 && have_ > 0;
                have_ = 0;
                return any;
            }
            have_ += size_t(got);
        }
    }

private:
    static char buffer_[protocol::MAX_LINE + 1];
    size_t have_ = 0;
    bool tooLong_ = false;
};

char LineReader::buffer_[protocol::MAX_LINE + 1];

// Ends the program on a line the service could not have sent, saying why on standard error (the
// service's own output).
int refuse(const char *why)
{
    std::fprintf(stderr, "tolvane-trust-stores: %s\n", why);
    return 2;
}

void send(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

#ifdef TOLVANE_TEST_SEAMS
// A test holds one store's open until it makes the release file; "<release file>.holding" says
// the store is held.
void testHold(const QString &folder)
{
    if (qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE") != folder)
        return;
    const QString release = qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE_RELEASE");
    // Says that it holds the store now, for a test that acts only then.
    QFile(release + QStringLiteral(".holding")).open(QIODevice::WriteOnly);
    while (!QFile::exists(release))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#endif

void serveStore(int index, protocol::StoreKind kind, const QString &folder, const QByteArray &rootDer,
                const QString &commonName)
{
    send("read " + QByteArray::number(index) + '\n');
#ifdef TOLVANE_TEST_SEAMS
    testHold(folder);
#endif
    velk::platform::NssStoreRequest request;
    request.folder = folder;
    request.rootDer = rootDer;
    request.commonName = commonName;
    request.trust = kind == protocol::StoreKind::User ? velk::platform::TLS_ROOT_TRUST
                                                      : velk::platform::FIREFOX_ROOT_TRUST;
    request.createWhenMissing = kind == protocol::StoreKind::User;
    // Taken before the read: a change after it makes the next start read the store again.
    std::optional<TrustStoreFileState> state = trustStoreFileState(folder);
    bool wrote = false;
    const velk::platform::NssStoreOutcome outcome = velk::platform::trustRootInStore(request, [&](const char *what) {
        wrote = true;
        send("write " + QByteArray::number(index) + ' ' + what + '\n');
    });
    if (wrote)
        state = trustStoreFileState(folder);
    protocol::StoreDone done;
    done.index = index;
    done.ok = outcome.ok;
    done.alreadyTrusted = outcome.alreadyTrusted;
    done.step = int(outcome.step);
    done.deleteAttempts = outcome.deleteAttempts;
    done.deletedSha1Hashes = outcome.deletedSha1Hashes;
    done.state = outcome.ok ? state : std::nullopt;
    done.error = outcome.error;
    send(protocol::doneLine(done));
}

} // namespace

int main()
{
    // A service that ends (killed, say) takes this program with it, even in the middle of a store.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return 1;
    QByteArray rootDer;
    QString commonName;
    int index = 0;
    LineReader reader;
    QByteArray line;
    // Hello both ways first: a service of another version hears ours and ends this program.
    send(protocol::helloLine());
    const bool heard = reader.next(&line);
    const QList<QByteArray> hello = heard ? line.trimmed().split(' ') : QList<QByteArray>();
    if (protocol::helloVersion(hello) != protocol::PROTOCOL_VERSION) {
        const QByteArray why = "this store program speaks protocol version " +
                               QByteArray::number(protocol::PROTOCOL_VERSION) + ", the service " +
                               protocol::heardVersion(hello).toUtf8() + ": it is not served";
        return refuse(why.constData());
    }
    while (reader.next(&line)) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        const std::optional<QByteArray> text = words.size() >= 2 ? protocol::unhex(words.back()) : std::nullopt;
        if (!text)
            return refuse("a line without its hexadecimal text");
        if (words.size() == 2 && words[0] == "root") {
            rootDer = *text;
        } else if (words.size() == 2 && words[0] == "name") {
            commonName = QString::fromUtf8(*text);
        } else if (words.size() == 3 && words[0] == "store" && (words[1] == "user" || words[1] == "firefox")) {
            serveStore(index++, words[1] == "user" ? protocol::StoreKind::User : protocol::StoreKind::Firefox,
                       QFile::decodeName(*text), rootDer, commonName);
        } else {
            return refuse("a line of no known kind");
        }
    }
    return reader.tooLong() ? refuse("a line longer than the protocol allows") : 0;
}
