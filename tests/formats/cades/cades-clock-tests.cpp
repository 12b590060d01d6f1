// The facade's signing durations are taken from a monotonic clock: a wall clock that crosses
// midnight during the signature must not make them negative.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>

#include "kxsigner-facade.h"
#include "log-capture.h"
#include "midnight-clock.h"
#include "softhsm-fixture.h"
#include "token-slots.h"

using namespace tolvane::test;

namespace {

// The milliseconds of the record that begins with the text and ends with " ms."; -1 when none.
long long loggedMilliseconds(const PcscLogCapture &log, const std::string &text)
{
    for (const std::string &message : log.messages()) {
        if (message.compare(0, text.size(), text) == 0)
            return std::stoll(message.substr(text.size()));
    }
    return -1;
}

} // namespace

TEST(CadesDuration, StaysTrueWhenTheWallClockPassesMidnight)
{
    SoftHsmFixture hsm;
    hsm.createStandardTokens();
    const QString module = QString::fromLatin1(SoftHsmFixture::modulePath());
    const int32_t slot = slotOfTokenLabel(module, "Tolvane Test");
    ASSERT_GE(slot, 0);
    const std::string serial = hsm.signerCertificate().serialDecimal;
    const QByteArray digest = QCryptographicHash::hash("data", QCryptographicHash::Sha256).toHex();

    for (bool digestMode : {false, true}) {
        PcscLogCapture log;
        // `before` and the facade's first read, where a timer on the wall clock would start, fall
        // before midnight; every later read after it, however fast the signature.
        startWallClockBeforeMidnight(2);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        std::string signature;
        if (digestMode)
            signature = velk::kxsigner::signCaDES_BES_WithDigestAsBase64("softhsm", module, "1234", serial, slot, true,
                                                                          QDateTime(), false, {}, digest.constData());
        else
            signature = velk::kxsigner::signCaDES_BES("softhsm", module, "1234", serial, slot, true, QDateTime(), false,
                                                      {}, "data", true);
        const QDateTime after = QDateTime::currentDateTimeUtc();
        stopWallClock();

        ASSERT_FALSE(signature.empty());
        ASSERT_LT(before.date(), after.date()) << "the wall clock did not pass midnight";
        const long long milliseconds =
            loggedMilliseconds(log, digestMode ? "KXSigner : completed signing in " : "KXSigner : Completed signing in ");
        EXPECT_GE(milliseconds, 0) << log.dump();
        EXPECT_LT(milliseconds, 60000) << "a real signature, not the wall clock's jump";
    }
}
