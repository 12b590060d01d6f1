// Arbitrary bytes on the host's input pipe: the framing reader splits them into messages,
// each message is unwrapped into its command request, and the request readers of the
// signing commands read every key they know from it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QJsonParseError>
#include <easylogging++.h>

#include "kxsigner-commands.h"
#include "kxsigner-request-text.h"

#include "requests/chrome/kxsigner-chrome-io.h"

namespace chrome = velk::kxsigner::chrome::detail;
namespace request = velk::kxsigner::request;

namespace {

constexpr std::uint32_t MAXIMUM_LENGTH = 4096;

void check(bool condition)
{
    if (!condition)
        abort();
}

void readRequest(velk::kxsigner::CommandRequest command)
{
    QJsonObject &object = command.object;
    for (const char *key : {"transactionUUID", "jobUUID", "certSerialNumber", "library", "dataBase64", "xmlNodeToSign"})
        (void)request::utf8(object, key);
    for (const char *key : {"isAttached", "addSigningTime", "addSignaturePolicy", "counterSign"})
        (void)request::flag(object, key);
    (void)request::signingTime(object);
    (void)request::signaturePolicy(object, true);
    int value = 0;
    (void)request::parseInteger(request::utf8(object, "slotId"), &value);
    // An unusable value is refused by a thrown invalid_argument, which the dispatcher answers.
    // A command takes its document out of the request, the other values kept.
    try {
        const int others = object.size() - int(object.contains(QLatin1String("dataBase64")));
        (void)request::takeBase64Bytes(&command, "dataBase64");
        check(object.size() == others && !object.contains(QLatin1String("dataBase64")));
    } catch (const std::invalid_argument &) {
    }
    (void)request::slotId(object);
}

// The bytes read as a request text with "dataBase64" taken from the text where it can be read
// as the whole text parsed: the same refusal, the same bytes or Base64 fault, the same values.
void compareReadings(const std::string &text)
{
    QJsonParseError fromTextError{};
    QJsonParseError wholeError{};
    velk::kxsigner::CommandRequest fromText = request::parseCommandRequest(text.data(), text.size(), &fromTextError);
    QJsonObject whole = request::parseRequestText(text.data(), text.size(), &wholeError).object();
    check(fromTextError.error == wholeError.error);
    const auto take = [](auto *values, QByteArray *bytes, bool *provided) {
        try {
            *bytes = request::takeBase64Bytes(values, "dataBase64", provided);
            return true;
        } catch (const std::invalid_argument &) {
            return false;
        }
    };
    QByteArray fromTextBytes, wholeBytes;
    bool fromTextProvided = false, wholeProvided = false;
    check(take(&fromText, &fromTextBytes, &fromTextProvided) == take(&whole, &wholeBytes, &wholeProvided));
    check(fromTextBytes == wholeBytes && fromTextProvided == wholeProvided);
    // A PIN taken out of the text reads as the whole text's, and leaves "" in the object.
    if (fromText.pin) {
        check(whole.value(QLatin1String("pincode")).toString().toStdString() == *fromText.pin);
        check(fromText.object.value(QLatin1String("pincode")).toString().isEmpty());
        whole.insert(QLatin1String("pincode"), QString());
    }
    check(fromText.object == whole);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int descriptor = memfd_create("host-input", 0);
    check(descriptor >= 0);
    check(write(descriptor, data, size) == static_cast<ssize_t>(size));
    check(lseek(descriptor, 0, SEEK_SET) == 0);

    chrome::MessageReader reader(descriptor, MAXIMUM_LENGTH);
    std::string message;
    std::uint32_t declared = 0;
    size_t consumed = 0;
    std::vector<velk::kxsigner::CommandRequest> requests;
    for (;;) {
        const chrome::ReadResult result = reader.read(&message, &declared);
        if (result == chrome::ReadResult::EndOfInput)
            break;
        consumed += 4 + declared;
        check(consumed <= size);
        if (result == chrome::ReadResult::TooLong) {
            check(declared > MAXIMUM_LENGTH);
            continue;
        }
        check(message.size() == declared && declared <= MAXIMUM_LENGTH);
        compareReadings(message);
        std::string text = message;
        requests.push_back(chrome::requestOfMessage(&text));
        // The message held the PIN: nothing of it is left.
        check(text.find_first_not_of('\0') == std::string::npos);
        readRequest(requests.back());
    }
    // The host's own reading, each plain task and its "dataBase64" decoded as they arrive, gives
    // the same requests.
    check(lseek(descriptor, 0, SEEK_SET) == 0);
    chrome::MessageReader host(descriptor, MAXIMUM_LENGTH, true);
    std::optional<QByteArray> taskData;
    for (const velk::kxsigner::CommandRequest &whole : requests) {
        chrome::ReadResult result;
        do
            result = host.read(&message, &declared, &taskData);
        while (result == chrome::ReadResult::TooLong);
        check(result == chrome::ReadResult::Message || result == chrome::ReadResult::Task);
        const velk::kxsigner::CommandRequest read =
            chrome::requestOfRead(&message, result == chrome::ReadResult::Task, std::move(taskData));
        check(read.object == whole.object && read.decodedData == whole.decodedData);
    }
    close(descriptor);
    return 0;
}
