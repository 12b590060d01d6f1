#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

// A text as a square monochrome image of its QR code.
class QrCodeGenerator : public QObject {
    Q_OBJECT
public:
    explicit QrCodeGenerator(QObject *parent = nullptr);

    // A null image when the text does not fit the largest symbol at this level.
    QImage generateQr(const QString &data, quint16 size, quint16 borderSize, qrcodegen::QrCode::Ecc errorCorrection);
    QImage qrCodeToImage(const qrcodegen::QrCode &qrCode, quint16 border, quint16 size);
    QString toSvgString(const qrcodegen::QrCode &qr, quint16 border);
};
