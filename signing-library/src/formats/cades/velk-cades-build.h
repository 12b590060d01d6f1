#pragma once

// The CAdES builder writing straight into a narrow string (the facade's result), so that the
// hexadecimal text of a large content exists once, or into the DER bytes themselves, for the
// callers that want bytes and would only turn the text back.

#include <string>

#include <QByteArray>

#include "velk-cades.h"
#include "velk-signing-task.h"

namespace velk::kxsigner::cades::detail {

enum class SigningMode { Data, Digest };

// signData / signDigest with the ContentInfo text in *out.
int signToText(std::string *out, SigningTask *task, SigningMode mode);

// The same with the ContentInfo DER in *out.
int signToDer(QByteArray *out, SigningTask *task, SigningMode mode);

// The same as pieces, the content left where it lies.
int signToDerPieces(DerPieces *out, SigningTask *task, SigningMode mode);

} // namespace velk::kxsigner::cades::detail
