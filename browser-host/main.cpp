// tolvane-bes-macosx: the browser's native-messaging host. The browser starts it with standard
// input and output as pipes; it answers length-prefixed JSON messages until its input ends.

#include <csignal>

#include <unistd.h>

#include <QCoreApplication>
#include <QString>

#include <easylogging++.h>

#include "kxsigner-chrome.h"
#include "velk-logging.h"
#include "velk-xades.h"

namespace {

void SignalHandler(int signal)
{
    // Should the crash have struck inside the logger, the record below cannot be written and
    // the host would hang: the alarm's default action ends it all the same.
    ::alarm(5);
    LOG(ERROR) << "Catastrophic error occurred with signal " << signal;
    // The default action ends the process (with a core where enabled) instead of re-entering here.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread: the XML parser's global state is set up once.
    velk::kxsigner::xades::initializeXmlParser();
    // The browser's arguments (its origin, a window id) have no effect.
    QCoreApplication application(argc, argv);
    QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../../Plugins"));

    velk::logging::configure("tolvane-bes.log");

    std::signal(SIGSEGV, SignalHandler);
    std::signal(SIGABRT, SignalHandler);

    velk::kxsigner::chrome::startService();
}
