// tolvane-trust-stores: the service's store program. Makes the browsers' NSS stores trust the local
// root, one store after the other, as the service asks over its standard input, and tells it how
// each went on its standard output (see velktruststoreprotocol.h). A process of its own: a store
// that hangs (a database on a network home that does not answer) holds this process only, and the
// service ends it and goes on with the other stores.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>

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

void serveStore(const protocol::StoreAsked &asked)
{
    const int index = asked.index;
    const QString &folder = asked.folder;
    send("read " + QByteArray::number(index) + '\n');
#ifdef TOLVANE_TEST_SEAMS
    testHold(folder);
#endif
    velk::platform::NssStoreRequest request;
    request.folder = folder;
    request.rootDer = asked.rootDer;
    request.commonName = asked.commonName;
    request.trust = asked.kind == protocol::StoreKind::User ? velk::platform::TLS_ROOT_TRUST
                                                            : velk::platform::FIREFOX_ROOT_TRUST;
    request.createWhenMissing = asked.kind == protocol::StoreKind::User;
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
    // Hello both ways first: a service of another version hears ours and is not served.
    send(protocol::helloLine());
    const std::optional<const char *> refused = protocol::readServiceLines(STDIN_FILENO, serveStore);
    return refused ? refuse(*refused) : 0;
}
