#pragma once

// Tests through the real pcscd and the rig's six virtual readers, cards from the simulator.
// Reader index i (0..5) is slot i + 1.

#include <string>

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include "card-rig.h"
#include "card-simulator-client.h"
#include "log-capture.h"

namespace tolvane::test {

constexpr int RIG_READERS = 6;
constexpr int SAFENET_READER = 2;   // "SafeNet eToken 5110 00 00"

// ATRs the tests put into blank cards.
constexpr const char *UNKNOWN_ATR = "3B8180018080";                        // the blank card's own
constexpr const char *SOFTHSM_ATR = "3B888001544F4C5653484D326C";          // SOFTHSM in the test copy
constexpr const char *STARCOS_ATR = "3BF81800FF8131FE454A434F507632343143"; // aetpkss1: no module here
constexpr const char *GEMPLUS_ATR = "3B6D00008065B08301019083009000";      // gclib: no Linux row
constexpr const char *ZEROED_ATR = "3B888001000000000000000009";           // thirteen zero digits and more
constexpr const char *TCKK_ATR = "3B9F978131FE4580655443D2210831C073F6218081055B";
constexpr const char *AKIS_ATR = "3B9F968131FE45806755454B41451221318073B3A180D9";

// A test on the rig (card-rig.h) with the test copy of the smart-card configuration loaded.
class ReaderRigTest : public RigTest {
protected:
    void SetUp() override;

    static void useShippedConfiguration();
    static void useTestCopyConfiguration();

    // Cards: an identity card with one RSA credential, an AKIS card, a blank card with an ATR.
    static void insertTckk(int reader);
    static void insertAkis(int reader);
    static void insertBlank(int reader, const char *atr);

    static std::string readerName(int reader) { return rigReaderName(reader).toStdString(); }
    // Path of a DER certificate made for this test program (openssl), and its key.
    static std::string certificatePath();
    static std::string privateKeyPath();
};

} // namespace tolvane::test
