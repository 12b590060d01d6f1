// The request loop of the native-messaging host.

#include "kxsigner-chrome.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <easylogging++.h>

#include "kxsigner-chrome-io.h"
#include "kxsigner-dispatch.h"
#include "kxsigner-reply.h"
#include "velk-smartcard.h"

namespace {

using namespace velk::kxsigner;

// The reader is built from channel.input, so channel has to stay declared before it. Both last as
// long as the process: the reader may already hold the start of the next message, which a new
// reader for each message would lose.
struct HostPipes {
    chrome::detail::Channel channel = chrome::detail::openChannel();
    chrome::detail::MessageReader reader{channel.input, chrome::MAXIMUM_MESSAGE_LENGTH, true};
};

// The first call moves the browser's pipes off descriptors 0 and 1, and later calls return the
// same object.
HostPipes &hostPipes()
{
    static HostPipes pipes;
    return pipes;
}

[[noreturn]] void closeApplication()
{
    LOG(INFO) << "TolvaneBEs : " << "Close bit is received. Closing the application";
    std::exit(0);
}

ReplyText hostErrorReply(int code)
{
    return errorReply(code, QString(), QString());
}

// Reads, handles and answers one message; ends the process when standard input ends.
void processIncomingRequests()
{
    HostPipes &pipes = hostPipes();
    std::string message;
    std::uint32_t length = 0;
    std::optional<QByteArray> data;
    ReplyText reply;
    const chrome::detail::ReadResult result = pipes.reader.read(&message, &length, &data);
    switch (result) {
    // No break is needed, since closeApplication does not return.
    case chrome::detail::ReadResult::EndOfInput:
        closeApplication();
    // The reader has already consumed the oversized text, so after this error reply the next read
    // starts at a new header.
    case chrome::detail::ReadResult::TooLong:
        LOG(ERROR) << "TolvaneBEs : " << "!!! - The incoming message is too long : " << length << " bytes";
        reply = hostErrorReply(hostDispatchStyle().undefinedActionCode);
        break;
    case chrome::detail::ReadResult::Message:
    case chrome::detail::ReadResult::Task:
        try {
            // Task means the message is already decoded, so the flag keeps it from being unwrapped
            // again; data is filled only in that form.
            reply = chrome::detail::answerMessagePieces(std::move(message), result == chrome::detail::ReadResult::Task,
                                                        std::move(data));
        } catch (const std::exception &e) {
            // Out of memory while unwrapping a large message: the message still gets its answer.
            LOG(ERROR) << "TolvaneBEs : " << "Exception caught - Error code: " << e.what();
            reply = hostErrorReply(codes::ERROR_UNDEFINED_SIGNER_EXCEPTION);
        }
        break;
    }
    // Each message that was read gets one reply, error or not, before the next read.
    if (!chrome::detail::writeReply(pipes.channel.output, reply)) {
        LOG(ERROR) << "TolvaneBEs : " << "The reply cannot be written. Closing the application";
        std::exit(0);
    }
}

[[noreturn]] void serve()
{
    // The loop has no exit of its own: the process ends inside processIncomingRequests, at the end
    // of input or on a failed write.
    for (;;)
        processIncomingRequests();
}

} // namespace

namespace velk::kxsigner::chrome {

void startService()
{
    // Called for its effect: descriptor 1 must point at the null device before configuration or
    // logging can print into the reply stream.
    hostPipes();
    velk::smartcard::configureFromResource();
    LOG(INFO) << "TolvaneBEs : " << "-----------------------------------------";
    LOG(INFO) << "TolvaneBEs : " << "Started Tolvane Browser Extension";
    serve();
}

void startService(const wchar_t *configurationPath)
{
    // The pipes are moved first here too, ahead of the log lines and the configuration.
    hostPipes();
    LOG(INFO) << "-----------------------------------------";
    LOG(INFO) << "Started Tolvane Browser Extension";
    velk::smartcard::configure(configurationPath);
    serve();
}

} // namespace velk::kxsigner::chrome
