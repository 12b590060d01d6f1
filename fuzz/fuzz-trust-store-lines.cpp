// Arbitrary bytes on the channel between the service and its store program
// (tolvane-trust-stores), read by both ends: as the service's lines (the program's reader, each
// store it names recorded here instead of served), and as the program's lines (the service's
// reader, line by line as the runner takes them). A "done" line the service reads is the same
// once written again as the program writes it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velktruststoreprotocol.h"

namespace protocol = velk::localtls::storeprotocol;

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

bool sameDone(const protocol::StoreDone &a, const protocol::StoreDone &b)
{
    return a.index == b.index && a.ok == b.ok && a.alreadyTrusted == b.alreadyTrusted && a.step == b.step &&
           a.deleteAttempts == b.deleteAttempts && a.deletedSha1Hashes == b.deletedSha1Hashes &&
           a.state == b.state && a.error == b.error;
}

// The input as the service's lines, read from a file as the program reads its standard input.
void readAsServiceLines(const uint8_t *data, size_t size)
{
    const int descriptor = memfd_create("service-lines", 0);
    check(descriptor >= 0);
    // The service's hello first, so that the lines after it are read.
    const QByteArray hello = protocol::helloLine();
    check(write(descriptor, hello.constData(), size_t(hello.size())) == hello.size());
    check(write(descriptor, data, size) == static_cast<ssize_t>(size));
    check(lseek(descriptor, 0, SEEK_SET) == 0);
    int stores = 0;
    (void)protocol::readServiceLines(descriptor, [&stores](const protocol::StoreAsked &asked) {
        // Named in order, each a folder of its own line.
        check(asked.index == stores++);
        check(asked.folder.size() <= protocol::MAX_LINE);
    });
    close(descriptor);
}

// The input as the program's lines, as the runner splits what it receives.
void readAsProgramLines(const uint8_t *data, size_t size)
{
    QByteArray received(reinterpret_cast<const char *>(data), int(size));
    int newline;
    while ((newline = received.indexOf('\n')) >= 0) {
        const std::optional<protocol::ProgramLine> said = protocol::parseProgramLine(received.left(newline));
        received.remove(0, newline + 1);
        if (!said || said->kind != protocol::ProgramLine::Kind::Done)
            continue;
        check(said->index == said->done.index && said->index >= 0);
        const QByteArray again = protocol::doneLine(said->done);
        check(again.endsWith('\n'));
        const std::optional<protocol::ProgramLine> reread = protocol::parseProgramLine(again.chopped(1));
        check(reread && reread->kind == protocol::ProgramLine::Kind::Done && sameDone(reread->done, said->done));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    readAsServiceLines(data, size);
    readAsProgramLines(data, size);
    return 0;
}
