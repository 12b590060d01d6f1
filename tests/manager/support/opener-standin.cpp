/*
 * Puts a generated xdg-open script in a temporary folder at the front of PATH, so a lookup by name
 * finds it first until the destructor restores the saved value.
 */
#include "opener-standin.h"

#include <QFile>

namespace tolvane::test {

OpenerStandIn::OpenerStandIn() : savedPath_(qgetenv("PATH"))
{
    // $$ is the script's own pid: inside $(...) readlink's output is a pipe. The final mv makes
    // "opened" appear with all three lines.
    const std::string script = "#!/bin/sh\nout=$(readlink /proc/$$/fd/1)\nerr=$(readlink /proc/$$/fd/2)\n"
                               "printf '%s\\n%s\\n%s\\n' \"$1\" \"$out\" \"$err\" > " +
                               shellQuote(folder_.file("opened.tmp")) + " && mv " +
                               shellQuote(folder_.file("opened.tmp")) + " " + shellQuote(opened()) + "\n";
    writeFile(folder_.file("xdg-open"), QByteArray::fromStdString(script));
    QFile::setPermissions(QString::fromStdString(folder_.file("xdg-open")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", QByteArray::fromStdString(folder_.path()) + ":" + savedPath_);
}

OpenerStandIn::~OpenerStandIn()
{
    qputenv("PATH", savedPath_);
}

} // namespace tolvane::test
