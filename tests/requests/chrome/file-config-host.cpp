// The native-messaging host started with a smart-card configuration file instead of the
// compiled-in one: tolvane-bes-file-config <configuration.xml>

#include <csignal>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "kxsigner-chrome.h"
#include "velk-logging.h"

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    velk::logging::configure("tolvane-bes.log");
    const std::wstring path = argc > 1 ? QString::fromLocal8Bit(argv[1]).toStdWString() : std::wstring();
    velk::kxsigner::chrome::startService(path.c_str());
}
