// What main takes from its command line: the default message and the start words.

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "manager-startup.h"

namespace {

// The start of the raw text is checked as well as the parsed object, because QJsonObject sorts its
// keys and cannot show the order they were written in.
TEST(ManagerStartup, TheDefaultMessageIsCompactWithCmdBeforeTs)
{
    // The two clock readings bracket the call, so ts is expected between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString message = defaultStartMessage();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    ASSERT_TRUE(message.startsWith(QStringLiteral("{\"cmd\":\"show\",\"ts\":"))) << message.toStdString();
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    EXPECT_EQ(object.keys(), (QStringList{QStringLiteral("cmd"), QStringLiteral("ts")}));
    EXPECT_TRUE(object.value(QStringLiteral("ts")).isDouble());
    const qint64 ts = qint64(object.value(QStringLiteral("ts")).toDouble());
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // cmd sorts before ts, so writing the parsed object again gives the same bytes only if the
    // message had no extra spaces.
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact), message.toUtf8());
}

TEST(ManagerStartup, StartWordsAreTrimmedAndLowerCasedAndNeverTheProgramName)
{
    struct Case {
        QStringList arguments;
        bool installation;
        bool desktop;
    };
    // The first argument is the program name and is skipped even when it equals a start word.
    // Later words count at any position, also after --cmd and its value, but only as whole
    // arguments: "desktop mode" with a space matches nothing.
    const Case cases[] = {
        {{QStringLiteral("installation-mode")}, false, false},
        {{QStringLiteral("prog"), QStringLiteral("INSTALLATION-MODE")}, true, false},
        {{QStringLiteral("prog"), QStringLiteral("  desktop-mode\t")}, false, true},
        {{QStringLiteral("prog"), QStringLiteral("--cmd"), QStringLiteral("{}"), QStringLiteral("desktop-mode"),
          QStringLiteral("installation-mode")},
         true, true},
        {{QStringLiteral("prog"), QStringLiteral("service"), QStringLiteral("desktop mode")}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char('|')).toStdString());
        const StartWords words = scanStartWords(c.arguments);
        EXPECT_EQ(words.installationMode, c.installation);
        EXPECT_EQ(words.desktopMode, c.desktop);
    }
}

} // namespace
