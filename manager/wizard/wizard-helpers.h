#pragma once

// Small helpers the wizard's pages share.

#include <QByteArray>
#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QString>
#include <QWidget>

#include <memory>

#include <openssl/crypto.h>

#include "certificateexpiry.h" // the pages read ends and issuers with its rules
#include "velk-certificate.h"
#include "velk-pkcs11.h"

namespace wizardhelpers {

// A drop shadow set anew (the widget deletes the one it had).
inline void setShadow(QWidget *widget, int blur, int dy, const QColor &color)
{
    auto *shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(blur);
    shadow->setOffset(0, dy);
    shadow->setColor(color);
    widget->setGraphicsEffect(shadow);
}

// A token context of its own for one operation on the card: its slot, library and module,
// and the PIN when the operation logs in.
inline std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> tokenContext(const velk::kxsigner::pkcs11::PKCS11Card &card,
                                                                          const QString &pin = QString())
{
    auto context = std::make_unique<velk::kxsigner::pkcs11::SignerContext>();
    context->library = card.library;
    context->driverPath = card.driverPath;
    context->slotId = card.slotId;
    QByteArray utf8 = pin.toUtf8();
    context->pin.assign(utf8.constData(), size_t(utf8.size()));
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size())); // the context wipes its own copy
    return context;
}

// Lets a worker on the token end, then frees it and the context it used (whose destructor
// clears the PIN); the context goes last, as the worker reads it until it ends.
template <class Worker>
void finishTokenJob(std::unique_ptr<Worker> &worker, std::unique_ptr<velk::kxsigner::pkcs11::SignerContext> &context)
{
    if (!worker)
        return;
    worker->wait();
    worker.reset();
    context.reset();
}

// Overwrites the characters before emptying the text, so a secret does not stay behind in freed memory.
inline void wipe(QString &text)
{
    text.fill(QChar(0));
    text.clear();
}

} // namespace wizardhelpers
