// tolvane-trust-stores: the service's store program. Makes the browsers' NSS stores trust the local
// root, one store after the other, as the service asks over its standard input, and tells it how
// each went on its standard output (see velktruststoreprotocol.h). A process of its own: a store
// that hangs (a database on a network home that does not answer) holds this process only, and the
// service ends it and goes on with the other stores.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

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

struct LineFree {
    void operator()(char *line) const { std::free(line); }
};

void send(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

#ifdef TOLVANE_TEST_SEAMS
// A test holds one store's open until it makes the release file.
void testHold(const QString &folder)
{
    if (qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE") != folder)
        return;
    const QString release = qEnvironmentVariable("TOLVANE_TEST_HOLD_STORE_RELEASE");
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
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&buffer, &capacity, stdin)) > 0) {
        const std::unique_ptr<char, LineFree> owned(buffer);
        buffer = nullptr;
        capacity = 0;
        if (length > protocol::MAX_LINE)
            return 2;
        const QList<QByteArray> words = QByteArray(owned.get(), int(length)).trimmed().split(' ');
        const std::optional<QByteArray> text = words.size() >= 2 ? protocol::unhex(words.back()) : std::nullopt;
        if (!text)
            return 2;
        if (words.size() == 2 && words[0] == "root") {
            rootDer = *text;
        } else if (words.size() == 2 && words[0] == "name") {
            commonName = QString::fromUtf8(*text);
        } else if (words.size() == 3 && words[0] == "store" && (words[1] == "user" || words[1] == "firefox")) {
            serveStore(index++, words[1] == "user" ? protocol::StoreKind::User : protocol::StoreKind::Firefox,
                       QFile::decodeName(*text), rootDer, commonName);
        } else {
            return 2;
        }
    }
    std::free(buffer);
    return 0;
}
