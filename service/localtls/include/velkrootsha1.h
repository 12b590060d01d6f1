#pragma once

#include <QString>

// The SHA-1 (upper-case hexadecimal) of the root certificate in the PEM file; empty when the
// file cannot be read or parsed.
QString rootSha1Of(const QString &rootCaPemPath);
