#pragma once

// The built signing service started as a user's session would start it, with a private home
// folder (its log, settings, local TLS material and NSS database land there), and the HTTPS
// clients the tests talk to it with.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include "test-support.h"
#include "velk-local-service.h"

namespace tolvane::test {

using velk::localservice::SERVICE_HOST;
using velk::localservice::SERVICE_PORT;

class ServiceProcess {
public:
    // A fresh home folder, or one kept from an earlier start. A launcher (a program and its
    // arguments) runs the service when given: as another user, say.
    explicit ServiceProcess(const std::string &home = std::string(),
                            const std::vector<std::pair<std::string, std::string>> &environment = {},
                            const std::vector<std::string> &launcher = {});
    ~ServiceProcess(); // ends the service and waits for it
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // True once the log shows that start-up is over and the port answers TLS (or the time passed).
    bool waitUntilServing(int timeoutMilliseconds = 60000) const;
    // True once the log holds the text (that many times).
    bool waitForLog(const std::string &text, int timeoutMilliseconds = 30000, std::size_t times = 1) const;
    // True once this start's trust step is over: a new root reached the stores before the service
    // listened, or the stores of a known root were checked after it.
    bool waitForStoresChecked(int timeoutMilliseconds = 60000) const;
    bool running() const;
    // Sends the signal and returns the wait status; kills the service (a test failure) when it has
    // not ended within the time.
    int signalAndWait(int signal, int timeoutMilliseconds = 30000);
    // The wait status once the service has ended by itself; -1 (and it is killed) when it still
    // runs after the time.
    int waitForEnd(int timeoutMilliseconds);

    const std::string &home() const { return home_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    std::string standardOutput() const;
    std::string settingsPath() const;
    std::string localTlsFolder() const;
    // Chromium's store in the home: ~/.pki/nssdb when it is there, else the one below the data
    // folder the service is started with.
    std::string nssFolder() const;
    std::string nssDatabase() const { return "sql:" + nssFolder(); }

private:
    TempDir ownHome_;
    std::string home_;
    std::string dataHome_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The writes to an NSS store (creation, deletion, addition) that the records in the text name
// from the position on; only those of the store's folder when one is given.
std::size_t storeWritesFrom(const std::string &records, std::size_t from, const std::string &folder = std::string());
// The reads of an NSS store that the records name, alike.
std::size_t storeReadsFrom(const std::string &records, std::size_t from, const std::string &folder = std::string());

// A fresh home in the folder whose service settings give the slot turn's bound.
std::string homeWithTurnWait(TempDir &folder, int milliseconds);

// The number of times part occurs in text, without overlaps.
std::size_t countOf(const std::string &text, const std::string &part);

// Test builds: the record of each request that TOLVANE_TEST_SLOT_HOLD keeps in the slot, and the
// start of the record a busy period ends with (the number of requests answered 72 follows).
extern const std::string SLOT_HOLD_RECORD;
extern const std::string BUSY_PERIOD_RECORD;

// The query value of "parameters" for a request object (Base64 of its compact JSON, URL-encoded),
// or for a request text as it is.
std::string parametersOf(const QJsonObject &request);
std::string parametersOf(const QByteArray &requestText);
std::string jsonpUrl(const std::string &callback, const QJsonObject &request);
std::string jsonpUrl(const std::string &callback, const QByteArray &requestText);

// curl over HTTPS trusting the service's root (from the home's local TLS folder); returns the
// exit status, the body in *body and the response headers in *headers.
int curlService(const ServiceProcess &service, const std::string &arguments, std::string *body,
                std::string *headers = nullptr);
// The same for a service started by another program, whose root is the file given.
int curlServiceWithRoot(const std::string &rootCertificate, const std::string &arguments, std::string *body,
                        std::string *headers = nullptr);
// The reply array of a request in a GET that may take the whole command bound (curl waits
// longer), to the service whose root is the file given.
QJsonArray askServicePatiently(const std::string &rootCertificate, const QJsonObject &request);
// The "responseCode" of a reply's first object; empty when there is none.
std::string responseCodeOf(const QJsonArray &reply);
// The reply array inside "cb(...)", asked with curl; an empty array (and a test failure) otherwise.
// The request goes in a GET, or as a multipart POST field where it is large or `multipart` is set.
QJsonArray askService(const ServiceProcess &service, const QJsonObject &request, bool multipart = false);
// askService for many requests, one after the other from one curl (no process per request).
std::vector<QJsonArray> askServiceEach(const ServiceProcess &service, const std::vector<QJsonObject> &requests,
                                       bool multipart);

// Root certificate file of the service's local TLS material.
std::string serviceRootCertificate(const ServiceProcess &service);

} // namespace tolvane::test
