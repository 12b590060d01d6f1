// "initialize": the client script, masked with the reply's nonce.

#include <cstring>
#include <mutex>
#include <string>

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

// The script's units, read once per process: the resource does not change while it runs.
const std::string &clientScript()
{
    static const std::string units = [] {
        registerClientScriptResource();
        QFile file(QString::fromLatin1(kClientScriptResource));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return std::string();
        QTextStream stream(&file);
        stream.setCodec("UTF-8");
        return clientScriptUnits(stream.readAll());
    }();
    return units;
}

} // namespace

std::string clientScriptUnits(const QString &script)
{
    std::string units(std::size_t(script.size()), '\0');
    for (int i = 0; i < script.size(); ++i) {
        const ushort c = script[i].unicode();
        units[std::size_t(i)] = char(c <= 0xFF ? c : 0);
    }
    return units;
}

QByteArray maskClientScript(std::string_view units, const QString &nonce)
{
    const std::string nonceUnits = clientScriptUnits(nonce);
    const std::size_t nonceLength = nonceUnits.size();
    // Each unit takes one byte or three: written in place, then cut to what was written.
    QByteArray masked;
    masked.resize(int(units.size() * 3));
    char *out = masked.data();
    std::size_t at = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const unsigned char n = nonceLength > 0 ? static_cast<unsigned char>(nonceUnits[at]) : 0;
        if (nonceLength > 0 && ++at == nonceLength)
            at = 0;
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(units[i]) ^ n);
        if (b < 0x80) {
            *out++ = char(b);
        } else {
            *out++ = char(0xEF);
            *out++ = char(b < 0xC0 ? 0xBE : 0xBF);
            *out++ = char(0x80 | (b & 0x3F));
        }
    }
    masked.resize(int(out - masked.constData()));
    return masked;
}

std::string initializeAsJSON(CommandRequest request)
{
    LOG(INFO) << "KXSigner : " << "Executing method initialize";
    const QString transactionUUID = request::text(request.object, "transactionUUID");
    const QString jobUUID = request::text(request.object, "jobUUID");

    const QString nonce = generateNonce();
    const QByteArray masked = maskClientScript(clientScript(), nonce);

    ReplyObject reply;
    reply.responseCode(codes::RESPONSE_SUCCESSFUL)
        .jobUUID(jobUUID)
        .transactionUUID(transactionUUID)
        .pair("nonce", nonce)
        .bytesPair("nonce2", masked, std::strlen(kClientVersion) + 32)
        .pair("clientVersion", kClientVersion);
    LOG(INFO) << "KXSigner : " << "Completed action - initialize";
    return reply.takeReply();
}

} // namespace velk::kxsigner
