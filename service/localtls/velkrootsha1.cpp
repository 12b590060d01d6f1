#include "velkrootsha1.h"

#include <QFile>

#include "velk-platform-nss-trust.h"

QString rootSha1Of(const QString &rootCaPemPath)
{
    QFile file(rootCaPemPath);
    // A root certificate is a few KiB; the material's own reader bounded the file already.
    return file.open(QIODevice::ReadOnly) ? velk::platform::certificateSha1(file.read(64 * 1024)) : QString();
}
