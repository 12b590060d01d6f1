// "initialize": the client script, masked with the reply's nonce.

#include <mutex>

#include <QFile>
#include <QTextStream>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"

// The resource lives in a static library: nothing registers it unless asked.
static void registerClientScriptResource()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(client_script); });
}

namespace velk::kxsigner {

namespace {

constexpr const char *kClientScriptResource = ":/new/rs/TolvaneJS-2.2.1.js";
constexpr const char *kClientVersion = "34";

QString clientScript()
{
    registerClientScriptResource();
    QFile file(QString::fromLatin1(kClientScriptResource));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    return stream.readAll();
}

} // namespace

QByteArray maskClientScript(const QString &script, const QString &nonce)
{
    QByteArray masked;
    masked.reserve(script.size());
    const int nonceLength = nonce.size();
    for (int i = 0; i < script.size(); ++i) {
        const ushort c = script[i].unicode() <= 0xFF ? script[i].unicode() : 0;
        const ushort n = nonceLength > 0 && nonce[i % nonceLength].unicode() <= 0xFF
                             ? nonce[i % nonceLength].unicode()
                             : 0;
        const auto b = static_cast<unsigned char>((c ^ n) & 0xFF);
        if (b < 0x80) {
            masked.append(char(b));
        } else {
            masked.append(char(0xEF));
            masked.append(char(b < 0xC0 ? 0xBE : 0xBF));
            masked.append(char(0x80 | (b & 0x3F)));
        }
    }
    return masked;
}

std::string initializeAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method initialize";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    const QString script = clientScript();
    const QString nonce = generateNonce();
    const std::string nonce2 = base64Of(maskClientScript(script, nonce));

    const std::string reply = ReplyObject()
                                  .responseCode(codes::RESPONSE_SUCCESSFUL)
                                  .jobUUID(jobUUID)
                                  .transactionUUID(transactionUUID)
                                  .pair("nonce", nonce)
                                  .pair("nonce2", nonce2)
                                  .pair("clientVersion", kClientVersion)
                                  .reply();
    LOG(INFO) << "KXSigner : " << "Completed action - initialize";
    return reply;
}

} // namespace velk::kxsigner
