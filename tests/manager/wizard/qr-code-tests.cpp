// QR images read back by an independent decoder (zbarimg), the SVG they are drawn from, and
// texts too long for any symbol.

#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "application-environment.h"
#include "qrcodegenerator.h"
#include "test-support.h"

namespace {

using qrcodegen::QrCode;
using tolvane::test::TempDir;

// Saves the image as a PNG and returns the bytes zbarimg reads from it. `name` has to differ
// between calls on one folder, or the earlier picture is overwritten.
std::string decode(const QImage &image, const TempDir &folder, const std::string &name)
{
    const std::string path = folder.file(name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(path)));
    std::string output;
    // --raw leaves out the symbology prefix, and with the binary setting the data comes without an
    // added newline, so the output can be compared with the text as it is.
    const int status = tolvane::test::runCommand("zbarimg --quiet --raw -Sbinary " + tolvane::test::shellQuote(path) + " 2>/dev/null", &output);
    // zbarimg also exits with a non-zero status when it finds no symbol, so an unreadable image
    // fails here and not only in the caller's comparison.
    EXPECT_EQ(status, 0) << "zbarimg (zbar-tools) could not read " << path << ": " << output;
    return output;
}

// Round trip through an independent reader, over the four error correction levels, several sizes
// and borders, and text outside ASCII.
TEST(ManagerQrCode, ImagesDecodeBackToTheirText)
{
    struct Case {
        const char *text;
        quint16 size;
        quint16 border;
        QrCode::Ecc level;
    };
    const Case cases[] = {
        {"https://www.tolvane.com/aktivasyon?kod=ABC123", 256, 4, QrCode::Ecc::MEDIUM},
        {"otpauth://totp/Tolvane:kullanıcı?secret=JBFHX9CSUMMI2IFV&issuer=Tolvane", 300, 2, QrCode::Ecc::HIGH},
        {"Ş", 120, 4, QrCode::Ecc::LOW},
        // A size that is no multiple of the symbol's width: fractional modules, thresholded.
        {"3A:1F:99:C4:5E:D2:08:7B", 203, 3, QrCode::Ecc::QUARTILE},
    };
    QrCodeGenerator generator;
    TempDir folder;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const QImage image = generator.generateQr(QString::fromUtf8(c.text), c.size, c.border, c.level);
        // Stops here on a null image, which could be neither saved nor decoded.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(c.size, c.size));
        // One bit per pixel: modules are either black or white, with no grey at their edges.
        EXPECT_EQ(image.format(), QImage::Format_Mono);
        // Compared byte by byte in UTF-8, so "Ş" has to come back as its two bytes C5 9E.
        EXPECT_EQ(decode(image, folder, "qr-" + std::to_string(index++)), c.text);
    }
    // The first case once more, stored as a screenshot to look at; nothing is checked on it.
    const QImage shown = generator.generateQr(QStringLiteral("https://www.tolvane.com/aktivasyon?kod=ABC123"), 256, 4,
                                              QrCode::Ecc::MEDIUM);
    shown.save(QString::fromStdString(tolvane::test::screenshotPath("qr-code")));
}

// Checks the SVG text itself, since a decoder would tolerate a wrong border or modules drawn
// twice.
TEST(ManagerQrCode, TheSvgHasAQuietZoneOfTheBorderAndOnePathOfDarkModules)
{
    QrCodeGenerator generator;
    // A single digit fits the smallest QR symbol, version 1 with 21x21 modules; the numbers below
    // are derived from that 21.
    const QrCode symbol = QrCode::encodeText("1", QrCode::Ecc::LOW);
    ASSERT_EQ(symbol.getSize(), 21);

    const QString bordered = generator.toSvgString(symbol, 4);
    EXPECT_TRUE(bordered.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC "
                                                   "\"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n")));
    // The border counts on both sides: 21 + 2 * 4 = 29. The first dark module is the corner of the
    // finder pattern at (0, 0), drawn at (4, 4).
    EXPECT_TRUE(bordered.contains(QStringLiteral("viewBox=\"0 0 29 29\" stroke=\"none\">\n\t<rect width=\"100%\" "
                                                 "height=\"100%\" fill=\"#FFFFFF\"/>\n\t<path d=\"M4,4h1v1h-1z M5,4h1v1h-1z")));
    EXPECT_TRUE(bordered.endsWith(QStringLiteral("h1v1h-1z\" fill=\"#000000\"/>\n</svg>\n")));

    int dark = 0;
    for (int y = 0; y < symbol.getSize(); ++y)
        for (int x = 0; x < symbol.getSize(); ++x)
            dark += symbol.getModule(x, y) ? 1 : 0;
    // Each dark module has to be one closed square of the path, so the number of squares equals
    // the number of dark modules counted in the symbol.
    EXPECT_EQ(bordered.count(QRegularExpression(QStringLiteral("M\\d+,\\d+h1v1h-1z"))), dark);

    const QString bare = generator.toSvgString(symbol, 0);
    EXPECT_TRUE(bare.contains(QStringLiteral("viewBox=\"0 0 21 21\"")));
    EXPECT_TRUE(bare.contains(QStringLiteral("<path d=\"M0,0h1v1h-1z M1,0h1v1h-1z")));
    // 84 pixels for 21 modules make 4 pixels per module, so the pixel (1, 1) read below lies
    // inside module (0, 0).
    const QImage image = generator.qrCodeToImage(symbol, 0, 84);
    EXPECT_EQ(image.size(), QSize(84, 84));
    // Without a border the finder pattern's corner module is the image's corner.
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::black));
}

// qrcodegen reports text that is too long by throwing; the generator has to turn that into a null
// image for its caller.
TEST(ManagerQrCode, ATextTooLongForAnySymbolGivesANullImage)
{
    QrCodeGenerator generator;
    // Small letters need byte mode, where the largest symbol holds 1273 bytes at level HIGH and
    // 2953 at LOW, so 3000 fit at no level.
    const QImage image = generator.generateQr(QString(3000, QLatin1Char('a')), 256, 4, QrCode::Ecc::HIGH);
    EXPECT_TRUE(image.isNull());
}

} // namespace
