// What the PIN reset accepts from the user and from the portal, checked without a card.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "wizard-test-support.h"

using namespace tolvane::test;

namespace {

// Checks three input rules of the PIN reset through static functions of the wizard, so no card,
// portal or window is needed. Both soPinFromReply and newPinProblem answer with text, but an empty
// one means refused in the first and no problem in the second.
TEST(WizardPinResetInput, SecurityOfficerPinIsADigitStringOrAWholeNumber)
{
    struct Case {
        const char *data;
        const char *soPin; // empty: refused, never sent to the card
    };
    // A string keeps its leading zeros, as in "00123456". A number has to be whole, not negative
    // and at most 2147483647, so 2147483648 is refused.
    const Case cases[] = {
        {"40719283", "40719283"},     {"0", "0"},          {"2147483647", "2147483647"},
        {"\"00123456\"", "00123456"}, {"\"1234\"", "1234"}, {"-5", ""},
        {"12.5", ""},                 {"2147483648", ""},   {"\"12a4\"", ""},
        {"\"\"", ""},                 {"null", ""},         {"true", ""},
        {"\"12345678901234567\"", ""}, {"[1]", ""},
    };
    for (const Case &c : cases) {
        const QJsonObject reply =
            QJsonDocument::fromJson(QByteArray(R"({"Data":)") + c.data + "}").object();
        EXPECT_EQ(CertificateInfoModal::soPinFromReply(reply.value("Data")).toStdString(), c.soPin) << c.data;
    }
}

// The last bad entry is six Arabic-Indic digits. QChar::isDigit would take them, so the check has
// to ask for 0 to 9.
TEST(WizardPinResetInput, OneTimeCodeIsExactlySixDigits)
{
    for (const char *good : {"012345", "000000", "999999", "100000"})
        EXPECT_TRUE(CertificateInfoModal::isSixDigitCode(QString::fromLatin1(good))) << good;
    for (const char *bad : {"", "12345", "1234567", "12a456", " 12345", "12345 ", "١٢٣٤٥٦"})
        EXPECT_FALSE(CertificateInfoModal::isSixDigitCode(QString::fromUtf8(bad))) << bad;
}

// Both limits belong to the allowed range, 4 and 9 characters. An empty entry gets a message of
// its own instead of "too short".
TEST(WizardPinResetInput, NewPinLength)
{
    EXPECT_EQ(CertificateInfoModal::newPinProblem("").toStdString(), "Lütfen geçerli bir PIN giriniz");
    EXPECT_EQ(CertificateInfoModal::newPinProblem("123").toStdString(), "PIN en az 4 rakamdan oluşmalıdır");
    EXPECT_TRUE(CertificateInfoModal::newPinProblem("1234").isEmpty());
    EXPECT_TRUE(CertificateInfoModal::newPinProblem("123456789").isEmpty());
    EXPECT_EQ(CertificateInfoModal::newPinProblem("1234567890").toStdString(), "PIN en fazla 9 rakamdan oluşmalıdır");
}

} // namespace
