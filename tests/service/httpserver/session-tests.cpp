// Session handles and the session store.

#include <QBuffer>
#include <QDateTime>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

#include "httpsessionstore.h"
#include "server-fixture.h"

using ostrelle::HttpRequest;
using ostrelle::HttpResponse;
using ostrelle::HttpSession;
using ostrelle::HttpSessionStore;
using namespace tolvane::test;

namespace {

// Drives a store without a network: requests are parsed from memory, responses have no socket, and
// the expiry sweep is called by hand. A test calls useSettings() first, because the store is null
// until then.
class SessionStore : public ::testing::Test {
protected:
    void useSettings(const QVariantMap &values)
    {
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        // The store is made after the values are written, so it sees them even if it reads its
        // settings only once. Another call replaces the store, while earlier values stay in the
        // settings.
        store = std::make_unique<HttpSessionStore>(&settings);
    }

    std::unique_ptr<HttpRequest> request(const QByteArray &cookieHeader = QByteArray())
    {
        QByteArray raw = "GET / HTTP/1.1\r\n";
        if (!cookieHeader.isEmpty())
            raw += "Cookie: " + cookieHeader + "\r\n";
        QBuffer buffer;
        // QBuffer ignores setData() once it is open, so the data goes in first. The added line
        // break is the empty line that ends the head.
        buffer.setData(raw + "\r\n");
        buffer.open(QIODevice::ReadOnly);
        auto parsed = std::make_unique<HttpRequest>(&settings);
        while (buffer.bytesAvailable() && parsed->getStatus() != HttpRequest::COMPLETE)
            parsed->readFromDevice(&buffer, QHostAddress::LocalHost);
        return parsed;
    }

    // Invoking by name reaches the slot whatever its access. The direct connection runs it before
    // sweep() returns, so a test can check the outcome at once.
    void sweep() { QMetaObject::invokeMethod(store.get(), "sessionTimerEvent", Qt::DirectConnection); }

    // The order of these members matters: the settings file lies in dir, and the store holds a
    // pointer to settings, so they are destroyed store first and dir last.
    TempDir dir;
    QSettings settings{QString::fromStdString(dir.file("sessions.ini")), QSettings::IniFormat};
    std::unique_ptr<HttpSessionStore> store;
};

TEST_F(SessionStore, CreationCookieAndLookup)
{
    useSettings({{"cookiePath", "/app"}});
    auto bare = request();
    HttpResponse refused(nullptr);
    // With creation refused and no cookie in the request, the result is a null handle and the
    // response gets no cookie.
    EXPECT_TRUE(store->getSession(*bare, refused, false).isNull());
    EXPECT_TRUE(refused.getCookies().isEmpty());

    HttpResponse first(nullptr);
    HttpSession session = store->getSession(*bare, first, true);
    ASSERT_FALSE(session.isNull());
    EXPECT_TRUE(QRegExp("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}")
                    .exactMatch(QString::fromLatin1(session.getId())));
    ASSERT_TRUE(first.getCookies().contains("sessionid"));
    // The path comes from the settings above; Max-Age=3600 is the default, as this test sets no
    // expirationTime.
    EXPECT_EQ(first.getCookies().value("sessionid").toByteArray(),
              "sessionid=" + session.getId() + "; Max-Age=3600; Path=/app; Version=1");
    // A second call for the same request finds it through the response's cookie.
    EXPECT_EQ(store->getSession(*bare, first, true).getId(), session.getId());

    auto returning = request("sessionid=" + session.getId());
    HttpResponse second(nullptr);
    EXPECT_EQ(store->getSession(*returning, second, false).getId(), session.getId());
    // The cookie is sent again for a known session, not only when the session is created.
    EXPECT_TRUE(second.getCookies().contains("sessionid"));
    EXPECT_EQ(store->getSession(session.getId()).getId(), session.getId());

    // Cleared so that the count below covers only the message about the unknown ID.
    qtMessages().clear();
    auto stranger = request("sessionid={00000000-0000-0000-0000-000000000000}");
    HttpResponse third(nullptr);
    HttpSession fresh = store->getSession(*stranger, third, true);
    EXPECT_NE(fresh.getId(), session.getId());
    EXPECT_EQ(qtMessages().containing("HttpSessionStore: received invalid session cookie with ID {0000").size(), 1);

    store->removeSession(session);
    // Removing a null handle must do no harm; the last check shows that the other session is still
    // there.
    store->removeSession(HttpSession());
    EXPECT_TRUE(store->getSession(session.getId()).isNull());
    EXPECT_FALSE(store->getSession(fresh.getId()).isNull());
}

TEST_F(SessionStore, ExpiryAndMaxAge)
{
    useSettings({{"expirationTime", 300}, {"cookieName", "sid"}});
    auto bare = request();
    // A sweep right after the use keeps the session. The store's own clock tells whether the
    // sweep came within the expiry; a use the machine held up past it is made again.
    HttpSession session;
    bool sweptInTime = false;
    for (int attempt = 0; attempt < 10 && !sweptInTime; ++attempt) {
        const qint64 used = QDateTime::currentMSecsSinceEpoch();
        HttpResponse response(nullptr);
        session = store->getSession(*bare, response, true);
        // The expiry is in milliseconds but the cookie's age is in whole seconds, so 300 ms comes
        // out as 0.
        EXPECT_EQ(response.getCookies().value("sid").getMaxAge(), 0);
        session.set("k", 1);
        sweep();
        const bool kept = !store->getSession(session.getId()).isNull();
        // The clock was read before the use and is read again after the sweep, so the span is
        // never shorter than the one the store saw. At 300 or less the session must have been
        // kept; above that, either outcome is allowed and the next round makes a new session, as
        // the request carries no cookie.
        sweptInTime = QDateTime::currentMSecsSinceEpoch() - used <= 300;
        if (sweptInTime) {
            EXPECT_TRUE(kept);
        }
    }
    ASSERT_TRUE(sweptInTime) << "no use was swept within 300 ms in ten tries";
    // 400 ms is past the 300 ms expiry even if the lookup in the loop counted as a use.
    QThread::msleep(400);
    sweep();
    EXPECT_TRUE(store->getSession(session.getId()).isNull());
    // The handles still held keep working and share the values.
    HttpSession copy(session);
    // The store has dropped the session, but the data lives as long as a handle refers to it.
    copy.set("k", 2);
    EXPECT_EQ(session.get("k").toInt(), 2);
}

TEST(HttpSession, SharedDataAndNullHandles)
{
    qtMessages().clear();
    {
        HttpSession a(true);
        HttpSession b(a);
        HttpSession c;
        c = b;
        c.set("x", "1");
        EXPECT_EQ(a.get("x").toString(), "1");
        EXPECT_TRUE(b.contains("x"));
        c.remove("x");
        EXPECT_FALSE(a.contains("x"));
        HttpSession &same = a;
        // Assigning a handle to itself, or to another handle of the same data, must not release
        // the data.
        a = same;
        b = a;
        EXPECT_TRUE(a.getAll().isEmpty());
        const qint64 before = a.getLastAccess();
        EXPECT_GT(before, 0);
        // c lets go of the shared data here, but a and b still hold it, so no deletion may be
        // logged yet.
        c = HttpSession(true);
        EXPECT_NE(c.getId(), a.getId());
        EXPECT_TRUE(qtMessages().containing("HttpSession: deleting data").isEmpty());
    }
    // Two sets of data end with the block: the one shared by a and b, and the one c was given
    // last.
    EXPECT_EQ(qtMessages().containing("HttpSession: deleting data").size(), 2);

    // Null handles: copying, assigning and destroying touch no data.
    HttpSession null;
    HttpSession copy(null);
    HttpSession assigned(true);
    // This drops the only handle to a real session, whose deletion comes after the count above and
    // does not disturb it.
    assigned = null;
    copy = null;
    HttpSession &alsoNull = null;
    null = alsoNull;
    EXPECT_TRUE(copy.isNull());
    EXPECT_TRUE(assigned.isNull());
    // Writes to a null handle are ignored, and reads give an invalid value, false, an empty map, 0
    // or an empty ID.
    null.set("k", 1);
    null.setLastAccess();
    null.remove("k");
    EXPECT_FALSE(null.get("k").isValid());
    EXPECT_FALSE(null.contains("k"));
    EXPECT_TRUE(null.getAll().isEmpty());
    EXPECT_EQ(null.getLastAccess(), 0);
    EXPECT_TRUE(null.getId().isEmpty());
}

} // namespace
