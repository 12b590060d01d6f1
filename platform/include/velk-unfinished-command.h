#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

// The command the service still runs after answering it unfinished (74): a small file in the
// user's runtime folder, written by the service then and removed when the command ends, so that
// the tray manager can tell the user that only a restart of the service ends it. When the command
// was in a token module's host, the host is ended instead: the record then says so and stays until
// the next command ends.
namespace velk::platform {

struct UnfinishedCommand {
    pid_t servicePid = 0;
    qint64 sinceEpochSeconds = 0; // when the command was admitted
    QString action;
    QString library; // the module's library name as the request gave it
    // The module's host process was ended at the bound: the command is over and the slot free.
    bool moduleEnded = false;
    // Ended while starting: its module's initialization did not return within its bound.
    bool endedWhileStarting = false;
};

// "<runtime folder>/tolvane-service-unfinished-command"; empty when there is no private folder.
QString unfinishedCommandFile();

bool writeUnfinishedCommand(const UnfinishedCommand &command);
void removeUnfinishedCommand();

// The record, when there is one whose service still runs: a process of the service's program
// beside this one (a file left by an ended one is not, even once its process id is reused).
std::optional<UnfinishedCommand> readUnfinishedCommand();

} // namespace velk::platform
