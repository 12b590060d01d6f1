#include "kxservicecontroller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "kxservicecallback.h"
#include "kxservicestatuspage.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-request-text.h"
#include "velk-commons.h"
#include "velk-log-values.h"
#include "velk-logging.h"

namespace {

const char *const PREFIX = "KX Service: ";
const std::string RULE_LINE(131, '-');

// The records every request makes, written without the logger's locks, which many handler
// threads would otherwise queue on.
void note(const std::string &text)
{
    velk::logging::record(el::Level::Info, PREFIX + text);
}

// Frees the busy flag however the command ends.
class Admission {
public:
    explicit Admission(std::atomic<bool> &flag) : flag_(flag) {}
    ~Admission() { flag_.store(false); }
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;

private:
    std::atomic<bool> &flag_;
};

QByteArray finished(const std::string &reply)
{
    note(RULE_LINE);
    return QByteArray::fromStdString(reply);
}

QByteArray busy()
{
    note(RULE_LINE);
    return QByteArray::fromStdString(velk::kxsigner::shortReply(72));
}

// The request object of a "parameters" text (Base64 of UTF-8 JSON), parsed from the decoded bytes
// themselves; bytes that are not UTF-8 give IllegalUTF8String. The decoded copy holds the PIN and
// is cleared before it goes.
QJsonDocument parseParameters(const QByteArray &parameters, QJsonParseError *error, std::size_t *decodedSize)
{
    std::string decoded = ::base64_decode(parameters.constData(), std::size_t(parameters.size()));
    *decodedSize = decoded.size();
    QJsonDocument document = velk::kxsigner::request::parseRequestText(decoded.data(), decoded.size(), error);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return document;
}

// The record of a request that runs no command. It carries the PIN: only its size is told.
std::string unreadableNote(const QJsonParseError &error, std::size_t decodedSize)
{
    const char *const why = error.error == QJsonParseError::IllegalUTF8String ? "not UTF-8" : "unreadable";
    return std::string("The incoming message: ") + why + ", " + std::to_string(decodedSize) + " bytes";
}

} // namespace

std::atomic<bool> KXServiceController::IN_PROCESS{false};

#ifdef TOLVANE_TEST_SEAMS
std::function<void()> KXServiceController::DECODE_HOLD;

void KXServiceController::setDecodeHold(std::function<void()> hold)
{
    DECODE_HOLD = std::move(hold);
}
#endif

KXServiceController::KXServiceController(QObject *parent) : ostrelle::HttpRequestHandler(parent) {}

KXServiceController::~KXServiceController() = default;

QByteArray KXServiceController::processRequest(const QByteArray &parameters)
{
    // One request at a time is decoded, and the one whose command runs keeps the flag: requests
    // arriving together would otherwise hold a decoded copy each, though only one of them can run.
    // A request found unusable frees the flag as soon as its decode has told so.
    if (IN_PROCESS.exchange(true))
        return busy();
    Admission admission(IN_PROCESS);
#ifdef TOLVANE_TEST_SEAMS
    if (DECODE_HOLD)
        DECODE_HOLD();
#endif

    QJsonParseError parseError{};
    std::size_t decodedSize = 0;
    const QJsonDocument document = parseParameters(parameters, &parseError, &decodedSize);
    if (parseError.error != QJsonParseError::NoError) {
        note(unreadableNote(parseError, decodedSize));
        return finished(velk::kxsigner::shortReply(12));
    }
    const QJsonObject request = document.isObject() ? document.object() : QJsonObject();
    return finished(velk::kxsigner::dispatchCommand(request, velk::kxsigner::serviceDispatchStyle()));
}

void KXServiceController::service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response)
{
    const QByteArray callback = request.getParameter("callback");
    const QByteArray parameters = request.getParameter("parameters");
    note("Callback: " + velk::logging::loggableText(callback));
    note("User URL: " + velk::logging::loggableText(request.getHeader("Referer")));

    // A CORS preflight comes before the request it clears, with the same query, and a HEAD asks
    // only for headers: neither runs a command, each gets what a request without fields gets.
    const bool runsNoCommand = request.getMethod() == "OPTIONS" || request.getMethod() == "HEAD";
    if (runsNoCommand || (callback.isEmpty() && parameters.isEmpty())) {
        response.setHeader("Content-Type", "text/html; charset=utf-8");
        response.write(kxservice::statusPage(), true);
        return;
    }
    response.setHeader("Content-Type", "application/javascript; charset=utf-8");
    if (!callback.isEmpty() && !kxservice::acceptableCallback(callback)) {
        // Written back, such a callback would run as the page's own script: no command runs and
        // none of its bytes is answered.
        response.write("(" + QByteArray::fromStdString(velk::kxsigner::shortReply(12)) + ")", true);
        return;
    }
    response.write(callback + "(", false);
    response.write(processRequest(parameters), false);
    response.write(")", true);
}
