// What a command writes to its standard streams never reaches the browser, and what it reads
// from standard input is never the browser's next message.

#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>

#include <QJsonArray>
#include <QJsonObject>

#include "host-process.h"

using namespace tolvane::test;

TEST(HostOutput, CommandOutputGoesToTheNullDevice)
{
    TempDir dir;
    writeFile(dir.file("config.xml"),
              QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<smartcard-config><libraries>"
                         "<library name=\"chatty\"><driver operatingSystem=\"Linux_x64\" path=\"") +
                  TOLVANE_CHATTY_MODULE + "\"/></library></libraries><card-types/></smartcard-config>\n");
    HostProcess::Options options;
    options.program = TOLVANE_FILE_CONFIG_HOST;
    options.arguments = {dir.file("config.xml")};
    HostProcess host(options);

    const QJsonObject chatty{{"action", "listSignerCertificatesAsJSON"}, {"library", "chatty"}, {"slotId", "0"}};
    QJsonObject first = chatty;
    first.insert("transactionUUID", "chatty-1");
    QJsonObject second = chatty;
    second.insert("transactionUUID", "chatty-2");
    const QJsonObject after{{"action", "initialize"}, {"transactionUUID", "after"}};
    host.send(frame(taskMessage(first)) + frame(taskMessage(after)) + frame(taskMessage(second)));

    std::string output;
    const int status = host.finish(&output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output.find("CHATTY"), std::string::npos) << output;
    EXPECT_EQ(host.standardError().find("CHATTY"), std::string::npos) << host.standardError();

    // Nothing but three whole frames, each a JSON reply to its request.
    const char *transactions[] = {"chatty-1", "after", "chatty-2"};
    std::size_t at = 0;
    for (const char *transaction : transactions) {
        ASSERT_LE(at + 4, output.size());
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(output[at + i]);
        ASSERT_LE(at + 4 + length, output.size());
        const QJsonArray reply = parseReply(output.substr(at + 4, length));
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply[0].toObject().value("transactionUUID").toString(), transaction);
        at += 4 + length;
    }
    EXPECT_EQ(at, output.size());
    // The module was really loaded while the commands ran.
    EXPECT_NE(host.log().find("chatty"), std::string::npos);
}
