// Arbitrary requests through the service's dispatcher: the input's first byte chooses whether the
// rest is the "parameters" text itself or the JSON request that it Base64-encodes; then Base64,
// text, JSON and the command chosen by "action", as the service runs them. PC/SC is pointed at a
// socket path where nothing listens, so every card command fails at once and never reaches a
// pcscd; no PKCS#11 module is configured; the card-activity command, which waits by design, is
// left out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <easylogging++.h>

#include "kxservicecontroller.h"
#include "kxsigner-request-text.h"
#include "velk-commons.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// The action the dispatcher will read, parsed as it parses it.
QString actionOf(const QByteArray &parameters)
{
    const std::string decoded = base64_decode(parameters.constData(), std::size_t(parameters.size()));
    QJsonParseError error{};
    return velk::kxsigner::request::parseRequestText(decoded.data(), decoded.size(), &error)
        .object()
        .value(QLatin1String("action"))
        .toString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/tolvane-fuzz/pcscd.comm", 1);
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const QByteArray parameters = data[0] & 1 ? rest : rest.toBase64();
    if (actionOf(parameters) == QLatin1String("monitorSmartCardActivity"))
        return 0;
    static KXServiceController controller;
    const QByteArray reply = controller.processRequest(parameters);
    // Always a JSON array, whatever came in.
    check(QJsonDocument::fromJson(reply).isArray());
    return 0;
}
