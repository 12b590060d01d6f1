/*
 * Encodes text as a grid of QR modules, writes the grid as an SVG document and renders that into a
 * square one-bit image. The SVG uses one unit per module, so the border is counted in modules, not
 * pixels, and the renderer does the scaling to the requested size.
 */
#include "qrcodegenerator.h"

#include <QPainter>
#include <QSvgRenderer>

#include <easylogging++.h>

QrCodeGenerator::QrCodeGenerator(QObject *parent) : QObject(parent)
{
}

QImage QrCodeGenerator::generateQr(const QString &data, quint16 size, quint16 borderSize,
                                   qrcodegen::QrCode::Ecc errorCorrection)
{
    // The encoder throws when the text exceeds the largest symbol's capacity at this correction
    // level; the caller then gets a null image.
    try {
        const QByteArray text = data.toUtf8();
        const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(text.constData(), errorCorrection);
        // Border comes before size here, the reverse of this method's own parameters; both are
        // quint16, so a swap would still compile.
        return qrCodeToImage(qr, borderSize, size);
    } catch (const std::exception &error) {
        LOG(ERROR) << "QR code cannot hold the text: " << error.what();
        return QImage();
    }
}

QImage QrCodeGenerator::qrCodeToImage(const qrcodegen::QrCode &qrCode, quint16 border, quint16 size)
{
    QSvgRenderer renderer(toSvgString(qrCode, border).toUtf8());
    QImage image(size, size, QImage::Format_Mono);
    // A new QImage holds uninitialised pixels.
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode &qr, quint16 border)
{
    // The border counts on both sides: 21 modules with a border of 4 give a 29-unit viewBox.
    const int width = qr.getSize() + 2 * border;
    QString svg;
    svg += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg += QStringLiteral("<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                          "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n");
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 %1 %1\" "
                          "stroke=\"none\">\n")
               .arg(width);
    svg += QStringLiteral("\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n");
    svg += QStringLiteral("\t<path d=\"");
    bool first = true;
    for (int y = 0; y < qr.getSize(); ++y) {
        for (int x = 0; x < qr.getSize(); ++x) {
            if (!qr.getModule(x, y))
                continue;
            if (!first)
                svg += QLatin1Char(' ');
            first = false;
            // Each dark module is a closed unit square; module (0,0) with border 4 becomes
            // "M4,4h1v1h-1z".
            svg += QStringLiteral("M%1,%2h1v1h-1z").arg(x + border).arg(y + border);
        }
    }
    svg += QStringLiteral("\" fill=\"#000000\"/>\n");
    svg += QStringLiteral("</svg>\n");
    return svg;
}
