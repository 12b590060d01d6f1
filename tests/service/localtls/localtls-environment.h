#pragma once

// A private HOME, configuration and data folder and machine identifier for one test, restored
// afterwards.

#include <QByteArray>
#include <QString>

#include <ostream>
#include <string>

#include "test-support.h"

namespace tolvane::test {

class LocalTlsEnvironment {
public:
    LocalTlsEnvironment();
    ~LocalTlsEnvironment();
    LocalTlsEnvironment(const LocalTlsEnvironment &) = delete;
    LocalTlsEnvironment &operator=(const LocalTlsEnvironment &) = delete;

    const TempDir &dir() const { return dir_; }
    std::string home() const { return dir_.file("home"); }
    std::string machineIdFile() const { return dir_.file("machine-id"); }
    // The identifier the key file is bound to; an empty text leaves no identifier file at all.
    void setMachineId(const QByteArray &identifier);
    // The folder the manager keeps its three files in.
    QString tlsFolder() const;
    std::string tlsFile(const char *name) const { return tlsFolder().toStdString() + "/" + name; }

private:
    TempDir dir_;
    QByteArray savedHome_;
    QByteArray savedConfigHome_;
    QByteArray savedDataHome_;
};

// `openssl <arguments>`; its output (stdout and stderr). The exit status goes to *status.
std::string openssl(const std::string &arguments, int *status = nullptr);

// The local names as a root limited to them names them in its constraints, and as its leaf
// names them (openssl's configuration syntax).
extern const char *const LOCAL_NAME_CONSTRAINTS;
extern const char *const LOCAL_NAMES;

// A root made by openssl (CN "Tolvane Localhost Root CA"), its key beside it (PATH.key), with
// these basic constraints and, unless empty, these name constraints.
void makeReferenceRoot(const std::string &path, const std::string &basicConstraints, const std::string &nameConstraints);

// A server leaf of the local profile with this common name and these names, signed by the
// reference root; its key at PATH.key.
void makeReferenceLeaf(const std::string &path, const std::string &root, const std::string &commonName,
                       const std::string &names);

// File mode bits (e.g. 0600) of the path.
unsigned fileMode(const std::string &path);

} // namespace tolvane::test
