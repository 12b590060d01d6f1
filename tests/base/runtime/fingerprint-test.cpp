#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <map>
#include <memory>

#include "test-support.h"
#include "velk-computer.h"

using tolvane::test::readFile;
using tolvane::test::runCommand;
using tolvane::test::shellQuote;

namespace {

const QRegularExpression sha256Hex(QStringLiteral("^[0-9a-f]{64}$"));

QString osReleaseValue(const QString &key)
{
    QByteArray text = readFile("/etc/os-release");
    if (text.isEmpty())
        text = readFile("/usr/lib/os-release");
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char('='))) {
            QString value = line.mid(key.size() + 1).trimmed();
            if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// The six system items, gathered from uname(2), os-release and gethostname(2) rather than
// through the toolkit. Empty when this system is not one whose items can be reproduced.
QStringList systemItems()
{
    utsname names{};
    char host[256] = {};
    if (::uname(&names) != 0 || ::gethostname(host, sizeof(host) - 1) != 0)
        return {};
    const QString id = osReleaseValue(QStringLiteral("ID"));
    const QString version = osReleaseValue(QStringLiteral("VERSION_ID"));
    QString machine = QString::fromLatin1(names.machine);
    if (id.isEmpty() || version.isEmpty() || machine != QLatin1String("x86_64"))
        return {};
    return {id, version, QString::fromLatin1(names.sysname).toLower(), QString::fromLatin1(names.release),
            machine, QString::fromLocal8Bit(host)};
}

// MAC addresses of the up, non-loopback Ethernet interfaces in interface-index order, from the
// link-layer entries getifaddrs(3) gives for this process's own network namespace (sysfs shows
// the namespace it was mounted in, which a test run held in a namespace of its own does not
// share). False when an up interface of another kind makes the list unpredictable.
bool interfaceItems(QStringList &items)
{
    ifaddrs *first = nullptr;
    if (::getifaddrs(&first) != 0)
        return false;
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owner(first, ::freeifaddrs);
    std::map<int, QString> byIndex;
    for (const ifaddrs *entry = first; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (!up || loopback)
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        if (link->sll_hatype != ARPHRD_ETHER)
            return false;
        QStringList octets;
        for (int i = 0; i < link->sll_halen; ++i)
            octets << QStringLiteral("%1").arg(link->sll_addr[i], 2, 16, QLatin1Char('0')).toUpper();
        if (!octets.isEmpty())
            byIndex[link->sll_ifindex] = octets.join(QLatin1Char(':'));
    }
    for (const auto &entry : byIndex)
        items << entry.second;
    return true;
}

QString sha256OfText(const QString &text)
{
    tolvane::test::TempDir dir;
    tolvane::test::writeFile(dir.file("items"), text.toUtf8());
    std::string output;
    if (runCommand("sha256sum " + shellQuote(dir.file("items")), &output) != 0)
        return {};
    return QString::fromStdString(output.substr(0, 64));
}

TEST(FingerprintTest, StableLowerCaseSha256)
{
    QString first = QStringLiteral("previous");
    QString second;
    EXPECT_TRUE(velk::device::generateUniqueComputerFingerprint(first));
    EXPECT_TRUE(velk::device::generateUniqueComputerFingerprint(second));
    EXPECT_TRUE(sha256Hex.match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(first, second);
}

TEST(FingerprintTest, MatchesSystemItemsAndInterfacesGatheredIndependently)
{
    QStringList items = systemItems();
    if (items.isEmpty() || !interfaceItems(items))
        GTEST_SKIP() << "system items of this machine cannot be reproduced here";
    QString fingerprint;
    velk::device::generateUniqueComputerFingerprint(fingerprint);
    EXPECT_EQ(fingerprint, sha256OfText(items.join(QLatin1Char('|')))) << items.join(QLatin1Char('|')).toStdString();
}

// In a network namespace of its own only the loopback interface exists: the fingerprint
// covers the six system items alone.
TEST(FingerprintTest, WithoutInterfacesCoversSystemItemsOnly)
{
    const QStringList items = systemItems();
    if (items.isEmpty())
        GTEST_SKIP() << "system items of this machine cannot be reproduced here";
    std::string output;
    const std::string helper = shellQuote(CORE_RUNTIME_HELPER) + " fingerprint";
    if (runCommand("unshare -n " + helper + " 2>/dev/null", &output) != 0
        && runCommand("unshare -rn " + helper + " 2>/dev/null", &output) != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const QString fingerprint = QString::fromStdString(output).trimmed();
    EXPECT_TRUE(sha256Hex.match(fingerprint).hasMatch()) << output;
    EXPECT_EQ(fingerprint, sha256OfText(items.join(QLatin1Char('|'))));
}

} // namespace
