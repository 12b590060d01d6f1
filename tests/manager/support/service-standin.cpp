// Stands in for the signing service: fills its standard output and error far beyond a pipe's
// buffer, then writes its pid into $TOLVANE_STANDIN_PID_FILE and waits to be ended.
// With $TOLVANE_STANDIN_IGNORE_TERM set it ignores SIGTERM. With $TOLVANE_STANDIN_PORT set it
// listens on that port of 127.0.0.1 first, after $TOLVANE_STANDIN_LISTEN_DELAY_MS (the real
// service's trust tools run before it binds), and ends as the service does when another
// program holds the port. With $TOLVANE_STANDIN_END_SIGNAL or $TOLVANE_STANDIN_EXIT_CODE set it
// ends at once after writing its pid: by that signal (without a core file) or with that status.
// With $TOLVANE_STANDIN_EARLIER_PID set it first writes into "<pid file>.earlier" whether that
// process still existed when this one started ("alive" or "gone"): a started service's own view of
// the order, which no polling of the test can race.
// With $TOLVANE_STANDIN_ANSWER set as well as the port, it answers there over TLS (a certificate of
// its own) as the service answers "initialize": a GET whose Base64 "parameters" name that action
// gets a reply with response code 0, anything else a 404; it writes "<pid file>.answered" before
// its first such reply.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "velk-local-service.h"

namespace {

int listenOrEnd(int port)
{
    if (const char *delay = std::getenv("TOLVANE_STANDIN_LISTEN_DELAY_MS"))
        ::usleep(useconds_t(std::atoi(delay)) * 1000);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0)
        std::exit(EXIT_FAILURE);
    // As a server does: connections of an earlier listener that linger do not hold the port,
    // another listener does.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
        std::exit(errno == EADDRINUSE ? velk::localservice::SERVICE_EXIT_PORT_IN_USE : EXIT_FAILURE);
    // The listener stays open until the process ends.
    return listener;
}

// The "parameters" value of a request line, percent- and Base64-decoded; empty when there is none.
std::string decodedParameters(const std::string &request)
{
    const std::string::size_type start = request.find("parameters=");
    if (start == std::string::npos)
        return {};
    std::string encoded;
    for (std::string::size_type i = start + 11; i < request.size(); ++i) {
        const char c = request[i];
        if (c == '&' || c == ' ' || c == '\r')
            break;
        if (c == '%' && i + 2 < request.size()) {
            encoded += char(std::stoi(request.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            encoded += c;
        }
    }
    std::string decoded(encoded.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                       reinterpret_cast<const unsigned char *>(encoded.data()), int(encoded.size()));
    decoded.resize(length > 0 ? std::string::size_type(length) : 0);
    return decoded;
}

void answerInitialize(int listener, std::string answeredFile)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!key || !context || SSL_CTX_use_certificate(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1)
        std::exit(EXIT_FAILURE);
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        SSL *tls = SSL_new(context);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const int got = SSL_read(tls, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, std::string::size_type(got));
            }
            const bool initialize = request.rfind("GET /?", 0) == 0 &&
                                    decodedParameters(request).find("\"action\":\"initialize\"") != std::string::npos;
            const std::string body = initialize ? R"(cb([{"responseCode": "0","transactionUUID": "stand-in"}]))" : "";
            const std::string reply = std::string(initialize ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                      "\r\nContent-Type: application/javascript\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            if (initialize && !answeredFile.empty()) {
                if (FILE *file = std::fopen(answeredFile.c_str(), "w"))
                    std::fclose(file);
                answeredFile.clear();
            }
            SSL_write(tls, reply.data(), int(reply.size()));
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        ::close(connection);
    }
}

} // namespace

int main()
{
    if (std::getenv("TOLVANE_STANDIN_IGNORE_TERM"))
        std::signal(SIGTERM, SIG_IGN);
    if (const char *port = std::getenv("TOLVANE_STANDIN_PORT")) {
        const int listener = listenOrEnd(std::atoi(port));
        if (std::getenv("TOLVANE_STANDIN_ANSWER")) {
            const char *pidFile = std::getenv("TOLVANE_STANDIN_PID_FILE");
            std::thread(answerInitialize, listener, pidFile ? std::string(pidFile) + ".answered" : std::string()).detach();
        }
    }
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (const char *pidFile = std::getenv("TOLVANE_STANDIN_PID_FILE")) {
        if (const char *earlier = std::getenv("TOLVANE_STANDIN_EARLIER_PID")) {
            const bool alive = ::kill(pid_t(std::atoi(earlier)), 0) == 0 || errno == EPERM;
            if (FILE *file = std::fopen((std::string(pidFile) + ".earlier").c_str(), "w")) {
                std::fputs(alive ? "alive\n" : "gone\n", file);
                std::fclose(file);
            }
        }
        const std::string temporary = std::string(pidFile) + ".tmp";
        if (FILE *file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", int(::getpid()));
            std::fclose(file);
            std::rename(temporary.c_str(), pidFile);
        }
    }
    if (const char *signal = std::getenv("TOLVANE_STANDIN_END_SIGNAL")) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(std::atoi(signal), SIG_DFL);
        std::raise(std::atoi(signal));
    }
    // At once, without the exit handlers: the answering thread may be inside OpenSSL.
    if (const char *status = std::getenv("TOLVANE_STANDIN_EXIT_CODE"))
        std::_Exit(std::atoi(status));
    for (;;)
        ::pause();
}
