#include "kxservicecontroller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <openssl/crypto.h>

#include <easylogging++.h>

#include "kxservicestatuspage.h"
#include "kxsigner-dispatch.h"
#include "velk-commons.h"

namespace {

const char *const PREFIX = "KX Service: ";
const std::string RULE_LINE(131, '-');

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
    LOG(INFO) << PREFIX << RULE_LINE;
    return QByteArray::fromStdString(reply);
}

} // namespace

std::atomic<bool> KXServiceController::IN_PROCESS{false};

KXServiceController::KXServiceController(QObject *parent) : ostrelle::HttpRequestHandler(parent) {}

KXServiceController::~KXServiceController() = default;

QByteArray KXServiceController::processRequest(const std::string &parameters)
{
    // The request carries the PIN: its decoded copies are cleared once parsed (each is the only
    // owner of its buffer), and only its size goes to the log.
    std::string decoded = ::base64_decode(parameters);
    QString unicode = QString::fromUtf8(decoded.data(), int(decoded.size()));
    QByteArray text = unicode.toUtf8();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    const std::size_t decodedSize = decoded.size();
    OPENSSL_cleanse(decoded.data(), decoded.size());
    OPENSSL_cleanse(unicode.data(), std::size_t(unicode.size()) * sizeof(QChar));
    OPENSSL_cleanse(text.data(), std::size_t(text.size()));
    if (parseError.error != QJsonParseError::NoError) {
        LOG(INFO) << PREFIX << "The incoming message: " << "unreadable, " << decodedSize << " bytes";
        return finished(velk::kxsigner::shortReply(12));
    }
    const QJsonObject request = document.isObject() ? document.object() : QJsonObject();

    if (IN_PROCESS.exchange(true)) {
        LOG(INFO) << PREFIX << RULE_LINE;
        return QByteArray::fromStdString(velk::kxsigner::shortReply(72));
    }
    std::string reply;
    {
        Admission admission(IN_PROCESS);
        reply = velk::kxsigner::dispatchCommand(request, velk::kxsigner::serviceDispatchStyle());
    }
    return finished(reply);
}

void KXServiceController::service(ostrelle::HttpRequest &request, ostrelle::HttpResponse &response)
{
    const QByteArray callback = request.getParameter("callback");
    const QByteArray parameters = request.getParameter("parameters");
    LOG(INFO) << PREFIX << "Callback: " << callback.toStdString();
    LOG(INFO) << PREFIX << "User URL: " << request.getHeader("Referer").toStdString();

    if (!callback.isEmpty() || !parameters.isEmpty()) {
        response.setHeader("Content-Type", "application/javascript; charset=utf-8");
        response.write(callback + "(", false);
        response.write(processRequest(parameters.toStdString()), false);
        response.write(")", true);
        return;
    }
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.write(kxservice::statusPage(), true);
}
