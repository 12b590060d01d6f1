#pragma once

#include <QString>

// Where the user's NSS stores are and whether the NSS library may open one, told without opening
// anything (the service asks; its store program opens them: see velk-platform-nss-trust.h).
namespace velk::platform {

// Why the NSS library must not open the database in the folder: a file NSS may open
// there (cert9.db, key4.db and their SQLite -journal, -wal and -shm files; without a cert9.db
// also cert8.db, key3.db and secmod.db) is a FIFO, a socket or a device (itself or through a
// link), whose open would wait for ever or read without end, or a regular file larger than any
// real store's. pkcs11.txt is not among them: the store program never reads it. Names the first such
// file and what it is; empty when there is none. Only stat is used: the check opens nothing.
QString unusableNssDatabase(const QString &folder);

// The store Chromium reads: ~/.pki/nssdb when anything stands at that name, else
// $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb), the one its first TLS connection makes in a
// home without ~/.pki/nssdb. Computed anew at every call.
QString userNssDatabaseFolder();

} // namespace velk::platform
