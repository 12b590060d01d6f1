#pragma once

// The CAdES builder writing straight into a narrow string (the facade's result), so that the
// hexadecimal text of a large content exists once.

#include <string>

#include "velk-signing-task.h"

namespace velk::kxsigner::cades::detail {

enum class SigningMode { Data, Digest };

// signData / signDigest with the ContentInfo text in *out.
int signToText(std::string *out, SigningTask *task, SigningMode mode);

} // namespace velk::kxsigner::cades::detail
