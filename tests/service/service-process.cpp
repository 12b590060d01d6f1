/*
 * Starts the service under test as a child process with a home folder of its own, and talks to it
 * over HTTPS by running curl. The constructor spawns the program with its output going to a file;
 * the waiting methods then poll that output or the service's log for known texts, so a test waits
 * for serving before it asks. Request helpers turn a JSON object into Base64 in a JSONP call,
 * trust the root certificate found in the service's home, and unwrap the reply into an array. The
 * process's wait status is kept once it has been collected, and every later question about the
 * process is answered from it.
 */
#include "service-process.h"

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

namespace tolvane::test {

const std::string SLOT_HOLD_RECORD = "KX Service: Test hold: the slot is held";
const std::string BUSY_PERIOD_RECORD = "KX Service: Busy period over, requests answered 72: ";

// The home lies inside the caller's folder, so that folder has to outlive each service started
// with the returned path.
std::string homeWithTurnWait(TempDir &folder, int milliseconds)
{
    const std::string home = folder.file("home");
    const std::string settings = home + "/.config/com.velk.tolvane";
    runCommand("mkdir -p " + shellQuote(settings));
    ::chmod(home.c_str(), 0700);
    writeFile(settings + "/TolvaneJSONPService.conf",
              "[listener]\nslotTurnWait=" + QByteArray::number(milliseconds) + "\n");
    return home;
}

// Occurrences do not overlap, since each search resumes after the whole match: "aa" is found twice
// in "aaaa". The part must not be empty, or the search would never advance.
std::size_t countOf(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A failed start is reported as a test failure, not thrown. The object stays usable: running() is
// then false and waitUntilServing() returns false without using up its time.
ServiceProcess::ServiceProcess(const std::string &home,
                               const std::vector<std::pair<std::string, std::string>> &environment,
                               const std::vector<std::string> &launcher)
    : home_(home.empty() ? ownHome_.path() : home)
{
    std::vector<std::pair<std::string, std::string>> overrides;
    // The caller's value of a variable stands in for the default one.
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}, {"XDG_DATA_HOME", home_ + "/.local/share"}}) {
        // A default is left out when the caller names the same variable, so no name is passed
        // twice with two values.
        if (std::none_of(environment.begin(), environment.end(), [&](const auto &given) { return given.first == name; }))
            overrides.emplace_back(name, value);
    }
    overrides.insert(overrides.end(), environment.begin(), environment.end());
    // nssFolder() needs the data folder the service really got, whether that is the default or the
    // caller's.
    for (const auto &[name, value] : overrides) {
        if (name == "XDG_DATA_HOME")
            dataHome_ = value;
    }
    const std::string program = binaryPath("service/tolvane-service-macosx");
    const std::string output = home_ + "/service-output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncated at each start, so a second service on the same home is not taken to be serving
    // because of the first one's output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the file when 2
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The launcher's first entry is the program to run and the rest are its arguments, with the
    // service's path added last: {"env", "A=1"} runs env with "A=1" and the service.
    std::vector<std::string> arguments(launcher.begin() + (launcher.empty() ? 0 : 1), launcher.end());
    if (!launcher.empty())
        arguments.push_back(program);
    if (spawnProcess(&pid_, launcher.empty() ? program : launcher.front(), arguments, overrides, actions) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0)
        ADD_FAILURE() << "cannot start " << program;
}

namespace {

// Counts the lines after offset from that hold the kind and, if a folder is given, end in exactly
// that folder: "/h/nssdb" does not match a line ending in " sql:/h/nssdb2". The offset is a log
// size taken earlier and must not exceed the length of records, or substr throws.
std::size_t storeRecordsFrom(const QString &kind, const std::string &records, std::size_t from,
                             const std::string &folder)
{
    std::size_t count = 0;
    for (const QString &line : QString::fromStdString(records.substr(from)).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(kind);
        if (at >= 0 && (folder.empty() || line.mid(at).endsWith(QString::fromStdString(" sql:" + folder))))
            ++count;
    }
    return count;
}

} // namespace

std::size_t storeWritesFrom(const std::string &records, std::size_t from, const std::string &folder)
{
    return storeRecordsFrom(QStringLiteral("[NssTrustStore][WRITE] "), records, from, folder);
}

std::size_t storeReadsFrom(const std::string &records, std::size_t from, const std::string &folder)
{
    return storeRecordsFrom(QStringLiteral("[NssTrustStore][READ] "), records, from, folder);
}

std::string ServiceProcess::nssFolder() const
{
    const std::string shared = home_ + "/.pki/nssdb";
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the shared path counts as present even
    // when its target is missing.
    return ::lstat(shared.c_str(), &info) == 0 ? shared : dataHome_ + "/pki/nssdb";
}

ServiceProcess::~ServiceProcess()
{
    if (running())
        signalAndWait(SIGTERM, 10000);
}

bool ServiceProcess::running() const
{
    // waitpid gives 0 while the child runs. Once it has ended, this same call collects it and
    // fills status_, despite the const method, so that its exit status is not lost and the pid is
    // not waited for again.
    return pid_ > 0 && status_ == -1 && ::waitpid(pid_, const_cast<int *>(&status_), WNOHANG) == 0;
}

int ServiceProcess::signalAndWait(int signal, int timeoutMilliseconds)
{
    // The guard matters: after a failed start pid_ is -1, and kill(-1) would signal every process
    // the user may signal. A child already collected is skipped too, as its pid may belong to
    // another process by now.
    if (pid_ > 0 && status_ == -1) {
        ::kill(pid_, signal);
        bool killed = false;
        status_ = reapChild(pid_, timeoutMilliseconds, &killed);
        if (killed)
            ADD_FAILURE() << "the service did not end in time after signal " << signal;
    }
    return status_;
}

int ServiceProcess::waitForEnd(int timeoutMilliseconds)
{
    if (pid_ > 0 && status_ == -1) {
        bool killed = false;
        const int status = reapChild(pid_, timeoutMilliseconds, &killed);
        // Kept even when the wait ran out and -1 is returned, so the destructor does not signal a
        // pid that has been collected.
        status_ = status;
        if (killed)
            return -1;
    }
    return status_;
}

bool ServiceProcess::waitForLog(const std::string &text, int timeoutMilliseconds, std::size_t times) const
{
    return waitUntil([&] { return countOf(log(), text) >= times; }, timeoutMilliseconds);
}

bool ServiceProcess::waitForStoresChecked(int timeoutMilliseconds) const
{
    return waitUntil(
        [&] {
            // The log holds the earlier starts' records too: this start's follow its first.
            const std::string records = log();
            // Searching backwards finds the latest start, and the searches below begin there, so
            // an earlier start's ending cannot satisfy them.
            const std::size_t start = records.rfind("Preparing Tolvane macOS local TLS certificate context.");
            // Either the check's end is recorded, or a root was not given to the stores and the
            // service has also reported its start.
            return start != std::string::npos &&
                   (records.find("The stores' check ended", start) != std::string::npos ||
                    (records.find("A root the stores were not given", start) != std::string::npos &&
                     records.find("TolvaneService Started Successfully", start) != std::string::npos));
        },
        timeoutMilliseconds);
}

bool ServiceProcess::waitUntilServing(int timeoutMilliseconds) const
{
    // Stops at the listener's first message of whatever kind, or at the process's end, so a
    // listener that reports something else fails at once instead of after the whole timeout.
    if (!waitUntil([&] { return !running() || standardOutput().find("HttpListener: ") != std::string::npos; },
                   timeoutMilliseconds))
        return false;
    const std::string listening = "HttpListener: Listening on port " + std::to_string(SERVICE_PORT);
    return running() && standardOutput().find(listening) != std::string::npos;
}

std::string ServiceProcess::log() const
{
    // Empty until the service has made it, so that waitForLog can wait for the file too.
    const std::string path = home_ + "/Library/Logs/Tolvane/tolvane-service.log";
    return QFile::exists(QString::fromStdString(path)) ? readFile(path).toStdString() : std::string();
}

std::string ServiceProcess::standardOutput() const
{
    return readFile(home_ + "/service-output.txt").toStdString();
}

std::string ServiceProcess::settingsPath() const
{
    return home_ + "/.config/com.velk.tolvane/TolvaneJSONPService.conf";
}

std::string ServiceProcess::localTlsFolder() const
{
    return home_ + "/.local/share/tolvane-service-macosx/LocalTLS";
}

std::string serviceRootCertificate(const ServiceProcess &service)
{
    return service.localTlsFolder() + "/tolvane-localhost-root-ca.pem";
}

std::string parametersOf(const QByteArray &requestText)
{
    // Base64 may hold "+", "/" and "=", which have meanings of their own in a query. The request
    // {} becomes "e30=" and is sent as "e30%3D".
    return QUrl::toPercentEncoding(QString::fromLatin1(requestText.toBase64())).toStdString();
}

std::string parametersOf(const QJsonObject &request)
{
    return parametersOf(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

std::string jsonpUrl(const std::string &callback, const QByteArray &requestText)
{
    return "https://" + std::string(SERVICE_HOST) + ":" + std::to_string(SERVICE_PORT) + "/?callback=" + callback +
           "&parameters=" + parametersOf(requestText);
}

std::string jsonpUrl(const std::string &callback, const QJsonObject &request)
{
    return jsonpUrl(callback, QJsonDocument(request).toJson(QJsonDocument::Compact));
}

int curlService(const ServiceProcess &service, const std::string &arguments, std::string *body, std::string *headers)
{
    return curlServiceWithRoot(serviceRootCertificate(service), arguments, body, headers);
}

// The arguments go into the shell command as they are, so callers quote them. Body and headers
// pass through files in a temporary folder, which is why they are read before returning; a null
// pointer skips that part.
int curlServiceWithRoot(const std::string &rootCertificate, const std::string &arguments, std::string *body,
                        std::string *headers)
{
    TempDir dir;
    const int status = runCommand("curl -sS --max-time 120 --cacert " + shellQuote(rootCertificate) +
                                  " -D " + shellQuote(dir.file("headers")) + " -o " + shellQuote(dir.file("body")) +
                                  " " + arguments);
    if (body)
        *body = readFile(dir.file("body")).toStdString();
    if (headers)
        *headers = readFile(dir.file("headers")).toStdString();
    return status;
}

namespace {

QJsonArray jsonpArray(const std::string &body)
{
    // The shortest accepted text is "cb()", of 4 characters. The callback is fixed, so requests
    // read through here must be sent with "cb".
    if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')') {
        ADD_FAILURE() << "not a JSONP reply: " << body;
        return {};
    }
    // Three characters go from the front and one from the back: "cb([])" has 6, so the 2 from
    // position 3 are taken, "[]".
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body.substr(3, body.size() - 4)));
    EXPECT_TRUE(document.isArray()) << body;
    return document.array();
}

} // namespace

QJsonArray askServicePatiently(const std::string &rootCertificate, const QJsonObject &request)
{
    std::string body;
    // A later --max-time stands in for the first.
    EXPECT_EQ(curlServiceWithRoot(rootCertificate, "--max-time 400 " + shellQuote(jsonpUrl("cb", request)), &body), 0);
    return jsonpArray(body);
}

// Gives an empty string for an empty reply, and also for a code that is missing or not a JSON
// string, so neither can pass for "0".
std::string responseCodeOf(const QJsonArray &reply)
{
    return reply.isEmpty() ? std::string() : reply[0].toObject().value("responseCode").toString().toStdString();
}

// Sends all requests from a single curl run, described in a config file, and returns the replies
// in the order of the requests.
std::vector<QJsonArray> askServiceEach(const ServiceProcess &service, const std::vector<QJsonObject> &requests,
                                       bool multipart)
{
    TempDir dir;
    const std::string root = serviceRootCertificate(service);
    const std::string serviceUrl =
        "https://" + std::string(SERVICE_HOST) + ":" + std::to_string(SERVICE_PORT) + "/?callback=cb";
    std::string config;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string at = std::to_string(i);
        if (i > 0)
            config += "next\n";
        // "next" makes curl forget the options of the transfer before it, so each request repeats
        // the time limit, the certificate and its own output file.
        config += "silent\nshow-error\nmax-time = 120\ncacert = \"" + root + "\"\noutput = \"" +
                  dir.file("body-" + at) + "\"\n";
        if (multipart) {
            writeFile(dir.file("parameters-" + at),
                      QJsonDocument(requests[i]).toJson(QJsonDocument::Compact).toBase64());
            // The "<" makes curl send the file's content as a plain field value rather than as a
            // file upload. The Base64 is not percent-encoded here, as a multipart field is not
            // decoded like a query.
            config += "form = \"parameters=<" + dir.file("parameters-" + at) + "\"\nurl = \"" + serviceUrl + "\"\n";
        } else {
            config += "url = \"" + jsonpUrl("cb", requests[i]) + "\"\n";
        }
    }
    writeFile(dir.file("config"), QByteArray::fromStdString(config));
    std::string output;
    EXPECT_EQ(runCommand("curl -K " + shellQuote(dir.file("config")), &output), 0) << output;
    std::vector<QJsonArray> replies;
    for (std::size_t i = 0; i < requests.size(); ++i)
        replies.push_back(jsonpArray(readFile(dir.file("body-" + std::to_string(i))).toStdString()));
    return replies;
}

QJsonArray askService(const ServiceProcess &service, const QJsonObject &request, bool multipart)
{
    std::string body;
    std::string arguments = shellQuote(jsonpUrl("cb", request));
    // One argument of a command holds 128 KiB at most: a larger request goes as a multipart
    // field, which the service takes up to a larger size than a query or a form.
    TempDir form;
    // Base64 adds a third, so a request of about 75000 bytes crosses this limit. 128 KiB is 131072
    // bytes, which leaves some 31000 for the rest of the command.
    if (multipart || arguments.size() > 100000) {
        writeFile(form.file("parameters"), QJsonDocument(request).toJson(QJsonDocument::Compact).toBase64());
        arguments = "-F " + shellQuote("parameters=<" + form.file("parameters")) + " " +
                    shellQuote("https://" + std::string(SERVICE_HOST) + ":" + std::to_string(SERVICE_PORT) +
                               "/?callback=cb");
    }
    EXPECT_EQ(curlService(service, arguments, &body), 0);
    return jsonpArray(body);
}

} // namespace tolvane::test
