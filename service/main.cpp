// tolvane-service-macosx: the signing service. Web pages call it over HTTPS JSONP on
// 127.0.0.1:16357; it has no quit path of its own (the tray manager ends it). It ends at once,
// with a status of its own, when it cannot listen.

#include <cstdlib>
#include <iostream>
#include <memory>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QSslSocket>
#include <QString>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <sys/prctl.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "kxservicecrashrecord.h"
#include "terminalmessages.h"
#include "velk-local-service.h"
#include "tolvaneclientjsonpservice.h"
#include "velk-logging.h"
#include "velk-module-host-client.h"
#include "velk-xades.h"

namespace {

void writeBanner()
{
    qInfo() << "\n" + QString(114, QLatin1Char('-'));
    qInfo() << "Support SSL: " << (QSslSocket::supportsSsl() ? "true" : "false")
            << "\nLib Version Number: " << QSslSocket::sslLibraryVersionNumber()
            << "\nLib Version String: " << QSslSocket::sslLibraryVersionString()
            << "\nLib Build Version Number: " << QSslSocket::sslLibraryBuildVersionNumber()
            << "\nLib Build Version String: " << QSslSocket::sslLibraryBuildVersionString();
    qInfo() << "OPENSSL_VERSION_TEXT:" << OPENSSL_VERSION_TEXT;
    qInfo() << "OpenSSL_version_num:" << QString::number(qulonglong(OpenSSL_version_num()), 16);
    qInfo() << "OpenSSL_version:" << OpenSSL_version(OPENSSL_VERSION);
    qInfo() << "Built on:" << OpenSSL_version(OPENSSL_BUILT_ON);
    qInfo() << "Platform:" << OpenSSL_version(OPENSSL_PLATFORM);
}

} // namespace

int main(int argc, char **argv)
{
    // PINs cross this process: another process of the same user may not read its memory (execve
    // made it dumpable). No core file is written; a debugger needs root. Its programs' finders
    // read its command line and its /proc folder's owner, which stay readable.
    ::prctl(PR_SET_DUMPABLE, 0);
#ifdef __GLIBC__
    // Blocks of a megabyte and more (a large request and its decoded copies) are mapped on their
    // own and go back to the system when freed. Left to itself, glibc raises this bound to the
    // largest block freed, and each handler thread's heap then keeps that much after a burst.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A new connection's TLS context and buffers take a few hundred kilobytes and free them at its
    // end. Trimmed at glibc's 128 KiB, every connection gave them back and faulted them in anew,
    // and each give-back flushed the TLB of every processor the service had run on. What stays
    // is bounded by the same megabyte; a large request body is still trimmed after its request.
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
    // Before any thread: the XML parser's global state is set up once.
    velk::kxsigner::xades::initializeXmlParser();
    QCoreApplication application(argc, argv);
    std::cout << "Starting TolvaneService at path: " << QCoreApplication::applicationDirPath().toStdString()
              << std::endl;

    const std::string logFilePath = velk::logging::configure("tolvane-service.log");
    std::cout << "Log file path: " << logFilePath << "\n" << std::endl;
    kxservice::routeMessages();

    writeBanner();

    // "auto-quit <value>" is accepted and has no effect; other arguments are ignored.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 2 && arguments.at(1) == QLatin1String("auto-quit"))
        (void)arguments.at(2);

    kxservice::prepareCrashRecord(logFilePath);
    // A token maker's module runs in a host process of its own, never in this one.
    velk::kxsigner::modulehost::runModulesApart(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tolvane-pkcs11-host")));

    // Gone before the application on every way out, a failed start included.
    const auto service = std::make_unique<TolvaneClientJSONPService>(&application);
    int exitStatus = EXIT_SUCCESS;
    if (!service->startService(&exitStatus))
        return exitStatus;
    if (service->servesThroughDispatcher())
        kxservice::sayOnTerminal("Serving this user's connections to https://" +
                                 std::string(velk::localservice::SERVICE_HOST) + ":" +
                                 std::to_string(velk::localservice::SERVICE_PORT) +
                                 "/ handed by the machine's dispatcher (the set-up's full record is in the log file)");
    else
        kxservice::sayOnTerminal("Listening on https://" + std::string(velk::localservice::SERVICE_HOST) + ":" +
                             std::to_string(velk::localservice::SERVICE_PORT) +
                             "/ (the set-up's full record is in the log file)");

    return application.exec();
}
