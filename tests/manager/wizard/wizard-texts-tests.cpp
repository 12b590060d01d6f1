// The wizard's texts and readings that need no window: remaining time, lira amounts, dialog
// sizes per screen, the price list, the sales-channel answer and the reply envelope.

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "certificateinfomodal.h"
#include "wizard-portal.h"

namespace {

// Noon at both ends makes the difference between two of these dates a whole number of days, and
// UTC keeps daylight saving changes out of it.
QDateTime utcNoon(const char *date)
{
    return QDateTime(QDate::fromString(QString::fromLatin1(date), Qt::ISODate), QTime(12, 0), Qt::UTC);
}

TEST(WizardTexts, RemainingTimeCountsThirtyDayMonthsWithTheMonthCorrections)
{
    // The expected texts are not plain divisions by 30. From 2024-01-20 to 2024-03-05 is 45 days,
    // or 30 + 15, yet the text says 14; the same dates in 2023 are 44 days apart and give 13. From
    // 2024-01-01 to 2024-03-31 is 90 days, written as 2 months and 30 days rather than 3 months.
    // The longer spans here start with a space instead of "Son", and that space is part of the
    // text compared.
    const struct {
        const char *from;
        const char *to;
        const char *text;
    } cases[] = {
        {"2024-01-20", "2024-03-05", "Son 1 Ay 14 Gün"},  // leap-year March
        {"2023-01-20", "2023-03-05", "Son 1 Ay 13 Gün"},
        {"2024-01-01", "2024-03-31", "Son 2 Ay 30 Gün"},  // first-of-month rule
        {"2024-01-10", "2025-06-15", " 1 Yıl 5 Ay 5 Gün"},
        {"2024-01-10", "2024-06-15", " 5 Ay 5 Gün"},
        {"2024-03-31", "2024-03-31", "Son"},
        {"2024-03-31", "2024-04-01", "Son 1 Gün"},
        {"2024-12-15", "2025-01-10", "Son 26 Gün"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CertificateInfoModal::buildDaysRemainingString(utcNoon(c.from), utcNoon(c.to)).toStdString(), c.text)
            << c.from << " to " << c.to;
    // A record without a readable end (a card whose certificate is still to come) has no text.
    EXPECT_TRUE(CertificateInfoModal::buildDaysRemainingString(utcNoon("2024-01-10"), QDateTime()).isEmpty());
    EXPECT_TRUE(CertificateInfoModal::buildDaysRemainingString(wizardValidityEnd("")).isEmpty());
}

TEST(WizardTexts, ValidityEndIsShownInUtcWhateverTheTimeZone)
{
    // Auckland is 13 hours ahead of UTC on this date, so a conversion to local time would show
    // 12:30 on 2 March instead of 23:30 on 1 March.
    qputenv("TZ", "Pacific/Auckland");
    EXPECT_EQ(CertificateInfoModal::buildDateTimeStringForTurkiye("2025-03-01 23:30:00 GMT").toStdString(),
              "01/03/2025 23:30:00");
    EXPECT_TRUE(CertificateInfoModal::buildDateTimeStringForTurkiye("not a date").isEmpty());
    // The variable belongs to the whole process, so it is removed before other tests run. The
    // checks above are EXPECTs, so this line is reached even when one of them fails.
    qunsetenv("TZ");
}

TEST(WizardTexts, LiraAmountsInTurkishFormWithoutCastingHugeNumbers)
{
    // Text that is not a number comes back unchanged. Whole amounts lose their decimals ("1234.00"
    // gives "1.234 TL") and others get two ("99.9" gives "99,90 TL"). 1e12 is whole too but keeps
    // ",00", because the whole-number form is only used within the 32-bit range.
    const struct {
        const char *amount;
        const char *text;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"750", "750 TL"},
        {"1250.5", "1.250,50 TL"},
        {"1234.00", "1.234 TL"},
        {"99.9", "99,90 TL"},
        // Beyond the 32-bit range: not cast (undefined), written with its decimals.
        {"1e12", "1.000.000.000.000,00 TL"},
        {"-3000000000", "-3.000.000.000,00 TL"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CertificateInfoModal::formatTL(QString::fromUtf8(c.amount)).toStdString(), c.text) << c.amount;
}

TEST(WizardTexts, DialogSizeFollowsTheScreen)
{
    const QSize minimum(820, 520);
    // 1280 / 1100 and 775 / 660 are both above 1, and the factor stops at 1, so a large screen
    // does not enlarge the dialog.
    EXPECT_DOUBLE_EQ(CertificateInfoModal::scaleFactorFor(QRect(0, 0, 1280, 775)), 1.0);
    EXPECT_EQ(CertificateInfoModal::dialogSizeFor(QRect(0, 0, 1280, 775), minimum), QSize(1100, 660));
    // The tighter side decides: 575 / 660 is 0.8712, while 1024 / 1100 would be 0.93. The width
    // follows as 1100 × 0.8712, about 958, but the expected height of 535 is 40 less than the
    // screen's 575.
    EXPECT_NEAR(CertificateInfoModal::scaleFactorFor(QRect(0, 0, 1024, 575)), 0.8712, 0.0001);
    EXPECT_EQ(CertificateInfoModal::dialogSizeFor(QRect(0, 0, 1024, 575), minimum), QSize(958, 535));
    // Here the width decides, with 800 / 1100 = 0.7273. That would give 800 by 480, so the minimum
    // of 820 by 520 takes over, even though it is larger than the screen.
    EXPECT_NEAR(CertificateInfoModal::scaleFactorFor(QRect(0, 0, 800, 500)), 0.7273, 0.0001);
    EXPECT_EQ(CertificateInfoModal::dialogSizeFor(QRect(0, 0, 800, 500), minimum), QSize(820, 520));
    // 300 / 1100 is about 0.27, far below the lowest factor of 0.72, which is returned instead.
    EXPECT_DOUBLE_EQ(CertificateInfoModal::scaleFactorFor(QRect(0, 0, 300, 200)), 0.72);
}

// Text that does not parse gives an empty object rather than a failure, so a typo in a test's
// reply shows up as empty prices.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The order of the fields must match the labels in the table below: standard for one to three
// years, then discounted. A price that was not read stays an empty string, which formatTL passes
// through without adding "TL".
std::vector<std::string> formatted(const CertificatePriceList &prices)
{
    std::vector<std::string> out;
    for (const QString *field : {&prices.standard1YPrice, &prices.standard2YPrice, &prices.standard3YPrice,
                                 &prices.discounted1YPrice, &prices.discounted2YPrice, &prices.discounted3YPrice})
        out.push_back(CertificateInfoModal::formatTL(*field).toStdString());
    return out;
}

TEST(WizardPrices, ListsFillTheirColumnsAndNonNumbersStayEmpty)
{
    using Row = std::vector<std::string>;
    // List type 1 fills the discounted columns and type 0 the standard ones. In the second case
    // the later list has no "2", and the expected empty label shows that the earlier price of 2 is
    // cleared, not kept.
    const struct {
        const char *reply;
        Row labels; // standard 1-3, discounted 1-3
    } cases[] = {
        {R"({"isSuccess":true,"Data":[{"listType":1,"prices":{"1":950,"2":1250.5,"3":2000}}]})",
         {"", "", "", "950 TL", "1.250,50 TL", "2.000 TL"}},
        // The second standard list replaces all three fields of the first.
        {R"({"isSuccess":true,"Data":[{"listType":0,"prices":{"1":1,"2":2,"3":3}},{"listType":0,"prices":{"1":10,"3":30}}]})",
         {"10 TL", "", "30 TL", "", "", ""}},
        // listType missing is the standard list; 2 is ignored; non-objects are skipped.
        {R"({"isSuccess":true,"Data":[{"prices":{"1":5}},{"listType":2,"prices":{"1":7}},3,"x"]})",
         {"5 TL", "", "", "", "", ""}},
        // A price given as a string is a missing price, never "0 TL".
        {R"({"isSuccess":true,"Data":[{"listType":1,"prices":{"1":"950","2":null,"3":true}}]})",
         {"", "", "", "", "", ""}},
        {R"({"isSuccess":true})", {"", "", "", "", "", ""}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatted(CertificateInfoModal::readPriceList(json(c.reply))), c.labels) << c.reply;
}

TEST(WizardSalesChannel, AnswerReadWithDefaults)
{
    SalesChannelInfo info = CertificateInfoModal::parseSalesChannelInfo(
        R"({"Data":{"canRenewFromChannel":true,"salesChannelType":3,"salesChannelName":"Bayi A","salesChannelContact":"0212 555 00 00"}})");
    EXPECT_TRUE(info.canRenewFromChannel);
    EXPECT_EQ(info.salesChannelType, 3);
    EXPECT_EQ(info.salesChannelName.toStdString(), "Bayi A");
    EXPECT_EQ(info.salesChannelContact.toStdString(), "0212 555 00 00");
    // Four ways of having no usable answer: no JSON, no Data, Data that is an array, and a flag
    // given as the string "true". Since info still holds the previous result, the empty name also
    // proves that each parse starts from defaults.
    for (const char *body : {"not json", R"({"isSuccess":true})", R"({"Data":[1]})",
                             R"({"Data":{"canRenewFromChannel":"true"}})"}) {
        info = CertificateInfoModal::parseSalesChannelInfo(body);
        EXPECT_FALSE(info.canRenewFromChannel) << body;
        EXPECT_TRUE(info.salesChannelName.isEmpty()) << body;
    }
}

TEST(WizardEnvelope, SuccessOnlyForTheJsonTrueAndUnknownBodiesAreRefusals)
{
    using wizardportal::Envelope;
    // Builds a reply with only a body, leaving its other fields at their defaults, so these cases
    // test the reading of the envelope apart from network errors.
    auto read = [](const char *body, const Envelope &envelope = Envelope::standard()) {
        PortalReply reply;
        reply.body = body;
        return wizardportal::read(reply, envelope);
    };
    EXPECT_TRUE(read(R"({"isSuccess":true})").success);
    EXPECT_FALSE(read(R"({"isSuccess":"true"})").success);
    EXPECT_FALSE(read(R"({"Data":1})").success);
    EXPECT_TRUE(read(R"({"Success":true})", Envelope::nonce()).success);
    // The refusal text is the code and the message joined by " : ". A body that is not JSON
    // supplies neither, which leaves the separator alone.
    EXPECT_EQ(read("<html>").refusalText().toStdString(), " : ");
    EXPECT_TRUE(read("").emptyBody);
    // A reply gives at most 10,000 keys in all; one with more reads as no JSON.
    for (const int keys : {10000, 10001}) {
        QByteArray body = R"({"isSuccess":true)";
        // Counting starts at 1 because isSuccess is already the first key: for 10000 the loop adds
        // k1 to k9999, exactly the limit, and for 10001 one more.
        for (int key = 1; key < keys; ++key)
            body += ",\"k" + QByteArray::number(key) + "\":0";
        EXPECT_EQ(read((body + "}").constData()).success, keys == 10000) << keys;
    }
    // The body holds both errCode and ErrCode, so the expected "OTP403" proves that this envelope
    // reads the lower-case spelling and is not misled by the other.
    const auto lower = read(R"({"isSuccess":false,"errCode":"OTP403","errMsg":"m","ErrCode":"x"})",
                            Envelope::lowerCaseErrors());
    EXPECT_EQ(lower.refusalText().toStdString(), "OTP403 : m");

    // The body claims success on purpose, combined with a network error, so the cases below show
    // how such a reply is read when the two disagree.
    const auto failure = [](QNetworkReply::NetworkError error, const char *text) {
        PortalReply reply;
        reply.error = error;
        reply.errorText = text;
        reply.body = R"({"isSuccess":true})";
        return reply;
    };
    // An unknown host is reported with the fixed Turkish text about the connection, while the
    // server error further down passes on the reply's own errorText.
    const auto offline = wizardportal::read(failure(QNetworkReply::HostNotFoundError, "Host not found"), Envelope());
    EXPECT_TRUE(offline.transportFailed);
    EXPECT_EQ(offline.failureText.toStdString(),
              "Internet erişim problemi yaşanmakta. Bağlantınızı kontrol edebilir misiniz?");
    EXPECT_EQ(wizardportal::read(failure(QNetworkReply::InternalServerError, "Server said 500"), Envelope())
                  .failureText.toStdString(),
              "Server said 500");
}

TEST(WizardEnvelope, SecretsNeverReachTheLoggedBody)
{
    const QByteArray request = R"({"identityNumber":"12345678950","verificationCode":"482913","ckaId":"AQI="})";
    // Masking goes by field: the identity number and the verification code must vanish, but ckaId
    // stays readable in the log.
    const QString logged = wizardportal::redactedForLog(request, false);
    EXPECT_FALSE(logged.contains(QLatin1String("12345678950")));
    EXPECT_FALSE(logged.contains(QLatin1String("482913")));
    EXPECT_TRUE(logged.contains(QLatin1String("AQI=")));

    const QByteArray keyPair =
        R"({"isSuccess":true,"Data":{"CkaId":"c2VjcmV0","PrivKeyValues":{"PrimeP":"p-value","PrimeQ":"q-value"}}})";
    // The private key values sit two levels down, inside Data, so masking has to reach nested
    // objects while CkaId beside them is kept.
    const QString keys = wizardportal::redactedForLog(keyPair, false);
    EXPECT_FALSE(keys.contains(QLatin1String("p-value")));
    EXPECT_TRUE(keys.contains(QLatin1String("c2VjcmV0")));

    // Here the value is Data itself, a bare number with no telling field name, so the caller
    // passes true to have it masked.
    const QString soPin = wizardportal::redactedForLog(R"({"isSuccess":true,"Data":88991122})", true);
    EXPECT_FALSE(soPin.contains(QLatin1String("88991122")));
    // A body that is not a JSON object has no fields to mask by, so only its length is logged:
    // "PIN=1234" is 8 bytes.
    EXPECT_EQ(wizardportal::redactedForLog("PIN=1234", false).toStdString(), "<8 bytes, not a JSON object>");
}

} // namespace
