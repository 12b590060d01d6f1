// Test entry point: the library logs into a file of its own per test process,
// never onto the terminal the test runner reads.
#include <QDir>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <cerrno>

#include "velk-logging.h"

int main(int argc, char **argv)
{
    // OpenSSL's exit handler deletes the key of its per-thread state. The toolkit's HTTP thread
    // is reported finished before its end frees that state, so a process ending then on a loaded
    // machine left the state to the leak check. Without the handler the thread's end frees it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const QByteArray folder = qgetenv("TOLVANE_TEST_LOG_DIR");
    const std::string dir = folder.isEmpty() ? QDir::tempPath().toStdString() : folder.toStdString();
    QDir().mkpath(QString::fromStdString(dir));
    velk::logging::configureWithPath(dir + "/tolvane-test-" + std::string(program_invocation_short_name) + ".log", false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
