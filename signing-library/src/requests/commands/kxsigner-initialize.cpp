// "initialize": the client script, masked with the reply's nonce.

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <QFile>
#include <QTextStream>

#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-reply.h"
#include "velk-logging.h"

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
    // The nonce repeated so that eight bytes read at any of its positions lie in it; an empty
    // nonce masks with zero.
    const std::string nonceUnits = clientScriptUnits(nonce);
    const std::size_t period = nonceUnits.empty() ? 1 : nonceUnits.size();
    std::string key(period + 8, '\0');
    for (std::size_t i = 0; i < key.size() && !nonceUnits.empty(); ++i)
        key[i] = nonceUnits[i % period];
    // Each unit takes one byte or three: written in place, then cut to what was written.
    QByteArray masked;
    masked.resize(int(units.size() * 3));
    char *out = masked.data();
    std::size_t i = 0, at = 0;
    while (i < units.size()) {
        // Eight units a step while all eight masked stay below 0x80, as a script and a nonce
        // of ASCII do throughout.
        if (units.size() - i >= 8) {
            std::uint64_t unit = 0, mask = 0;
            std::memcpy(&unit, units.data() + i, 8);
            std::memcpy(&mask, key.data() + at, 8);
            const std::uint64_t word = unit ^ mask;
            if ((word & 0x8080808080808080ULL) == 0) {
                std::memcpy(out, &word, 8);
                out += 8;
                i += 8;
                for (at += 8; at >= period;)
                    at -= period;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(units[i++]) ^
                                                  static_cast<unsigned char>(key[at]));
        if (++at == period)
            at = 0;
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
    // Written without the logger's locks: "initialize" runs on many threads at once.
    velk::logging::record(el::Level::Info, "KXSigner : Executing method initialize");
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
    velk::logging::record(el::Level::Info, "KXSigner : Completed action - initialize");
    return reply.takeReply();
}

} // namespace velk::kxsigner
