// PIN objects of the simulated cards: retry counters, blocking, change and reset, security state.

#include "rig-card.h"

namespace tolvane::test {
namespace {

class PinTest : public RigTest {};

TEST_F(PinTest, WrongPinsCountDownThenBlockAndTheOfficerUnblocks)
{
    // The PIN is "1234" (31323334) and the officer's PIN "12345678". User PIN and officer PIN have
    // their own counters, and both start at 3.
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 04 00 07 504B43532D3135 00"), 0x9000);
    // In 63Cx the last digit is the number of tries left. Asking costs nothing: this answers 63C3,
    // and the first wrong PIN after it still answers 63C2.
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x63C3) << "no data: the card tells the tries left";
    EXPECT_EQ(card.sw("00 20 00 81 04 30303030"), 0x63C2);
    EXPECT_EQ(CardSimulator::state(0).value("pinTries").toInt(), 2);
    EXPECT_EQ(card.sw("00 20 00 81 04 30303030"), 0x63C1);
    // The try that uses up the counter still answers 63C0. The answer 6983 starts with the command
    // after it.
    EXPECT_EQ(card.sw("00 20 00 81 04 30303030"), 0x63C0);
    EXPECT_EQ(card.sw("00 20 00 81 04 31323334"), 0x6983) << "blocked: even the right PIN is refused";
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x6983);
    // Changing the PIN is no way round the block, although the old PIN given here is right.
    EXPECT_EQ(card.sw("00 24 00 81 08 31323334 35353535"), 0x6983);
    EXPECT_EQ(CardSimulator::state(0).value("pinTries").toInt(), 0);

    // With P1 02 the data is just the new PIN, "4321", so the right to reset has to come from an
    // earlier VERIFY of reference 82.
    EXPECT_EQ(card.sw("00 2C 02 81 04 34333231 00"), 0x6982) << "the officer is not logged in";
    EXPECT_EQ(card.sw("00 20 00 82 08 3030303030303030"), 0x63C2);
    EXPECT_EQ(CardSimulator::state(0).value("soPinTries").toInt(), 2);
    // A right officer PIN also refills the officer's own counter, from 2 back to 3.
    EXPECT_EQ(card.sw("00 20 00 82 08 3132333435363738"), 0x9000);
    EXPECT_EQ(CardSimulator::state(0).value("soPinTries").toInt(), 3);
    EXPECT_EQ(card.sw("00 2C 02 81 04 34333231 00"), 0x9000);

    const QJsonObject state = CardSimulator::state(0);
    EXPECT_EQ(state.value("pin").toString(), "4321");
    EXPECT_EQ(state.value("pinTries").toInt(), 3);
    // The old PIN now counts as a wrong one and takes the refilled counter from 3 to 2, and the
    // new one is accepted.
    EXPECT_EQ(card.sw("00 20 00 81 04 31323334"), 0x63C2);
    EXPECT_EQ(card.sw("00 20 00 81 04 34333231"), 0x9000);
}

TEST_F(PinTest, ChangeAndResetForms)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    // old PIN then new PIN, split by the length of the PIN held
    EXPECT_EQ(card.sw("00 24 00 81 0A 30303030 353535353535"), 0x63C2);
    // A wrong old PIN leaves the PIN as it was but costs a try, as in VERIFY.
    EXPECT_EQ(CardSimulator::state(0).value("pin").toString(), "1234");
    // Lc 0A is 10 bytes: the card holds a PIN of 4, so the first 4 are the old one and the other 6
    // the new one.
    EXPECT_EQ(card.sw("00 24 00 81 0A 31323334 353535353535"), 0x9000);
    EXPECT_EQ(CardSimulator::state(0).value("pin").toString(), "555555");
    EXPECT_EQ(CardSimulator::state(0).value("pinTries").toInt(), 3);
    // The PIN held now has 6 digits, so all 6 bytes are the old PIN and nothing is left for a new
    // one.
    EXPECT_EQ(card.sw("00 24 00 81 06 353535353535"), 0x6700) << "no new PIN after the old one";

    // resetting code and new PIN in one command
    EXPECT_EQ(card.sw("00 20 00 81 04 30303030"), 0x63C2);
    // With P1 00 the officer's code travels in the command, so no VERIFY of reference 82 comes
    // first. Lc 0C is 8 bytes of code and 4 of new PIN.
    EXPECT_EQ(card.sw("00 2C 00 81 0C 3132333435363738 39393939"), 0x9000);
    EXPECT_EQ(CardSimulator::state(0).value("pin").toString(), "9999");
    EXPECT_EQ(CardSimulator::state(0).value("pinTries").toInt(), 3);
    EXPECT_EQ(card.sw("00 2C 00 81 0C 3030303030303030 39393939"), 0x63C2) << "wrong resetting code";

    EXPECT_EQ(card.sw("00 20 00 83 04 31323334"), 0x6A88) << "no such reference";
    EXPECT_EQ(card.sw("00 20 01 81 04 31323334"), 0x6A86);
}

TEST_F(PinTest, VerificationHoldsOnlyInItsApplicationAndUntilReset)
{
    CardSimulator::insert(0, akisCard({&Credentials::rsa()}));
    RigCard card(0);
    EXPECT_EQ(card.sw("00 20 00 81 04 31323334"), 0x6A88) << "the PIN lives in the application, not the MF";
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    // Once the PIN is verified, the empty VERIFY answers 9000 instead of the number of tries.
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x9000);
    EXPECT_TRUE(CardSimulator::state(0).value("pinVerified").toBool());

    // selecting an EF keeps the state, leaving the DF ends it
    ASSERT_EQ(card.sw("00 A4 02 0C 02 2F01"), 0x9000);
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x9000);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3F00"), 0x9000);
    ASSERT_EQ(card.sw("00 A4 00 0C 02 3D00"), 0x9000);
    // The answer 63C3 says two things: the PIN must be given again, and the counter is still full.
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x63C3);

    // reset verification explicitly
    ASSERT_EQ(card.sw("00 20 00 81 04 31323334"), 0x9000);
    // P1 FF with neither data nor Lc withdraws the verification without selecting another file.
    EXPECT_EQ(card.sw("00 20 FF 81"), 0x9000);
    EXPECT_EQ(card.sw("00 20 00 81 00"), 0x63C3);
}

TEST_F(PinTest, IdentityCardGlobalPinWithLeAndCustomCounter)
{
    QJsonObject identity = tckkCard(Credentials::rsa());
    identity["pin"] = "654321";
    // The counter starts at 5 instead of 3, so the one wrong PIN below must answer 63C4, and the
    // right one must bring it back to 5.
    identity["pinTries"] = 5;
    CardSimulator::insert(1, identity);
    RigCard card(1);
    ASSERT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x9000);
    EXPECT_EQ(card.sw("00 20 00 01 04 31323334 00"), 0x63C4);
    EXPECT_EQ(card.sw("00 20 00 01 06 363534333231 00"), 0x9000);
    EXPECT_EQ(CardSimulator::state(1).value("pinTries").toInt(), 5);
    // the e-signature application answers to reference 81 with the same PIN
    ASSERT_EQ(card.sw("00 A4 00 00 02 3D01 00"), 0x9000);
    EXPECT_EQ(card.sw("00 20 00 81 06 363534333231"), 0x9000);
}

TEST_F(PinTest, KeypadReadersTakeThePinFromTheirKeypad)
{
    struct Case {
        int reader;
        const char *keypad;   // nullptr: not given
        int sw;
    } cases[] = {
        {4, nullptr, 0x9000},   // the holder types the card's PIN
        {5, "9999", 0x63C2},    // the holder types a wrong PIN
        {0, nullptr, 0x63C2},   // no keypad: the FF bytes are the PIN
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reader);
        QJsonObject akis = akisCard({&Credentials::rsa()});
        if (c.keypad)
            akis["pinPadInput"] = c.keypad;
        CardSimulator::insert(c.reader, akis);
        RigCard card(c.reader);
        ASSERT_EQ(card.sw("00 A4 00 00 02 3D00 00"), 0x9000);
        // Every reader gets the same command with six FF bytes. Readers 4 and 5 put the keypad's
        // digits in their place, while reader 0 passes them on and the card counts them as a wrong
        // PIN.
        EXPECT_EQ(card.sw("00 20 00 81 06 FFFFFFFFFFFF 00"), c.sw);
    }
}

} // namespace
} // namespace tolvane::test
