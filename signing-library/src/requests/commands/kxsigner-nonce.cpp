// The nonce of every reply object.

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

#include "kxsigner-reply.h"
#include "velk-platform-clock.h"

#include "base/logging/velk-test-seams.h"

namespace velk::kxsigner {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kAlphabetSize = 62;
constexpr int kTimeDigits = 14;
constexpr const char *kTimeFormat = "yyyyMMddHHmmss";

// Random bytes from the OpenSSL generator; a failing generator is not worked around with a
// weaker source.
class RandomBytes {
public:
    unsigned char next()
    {
        if (used_ == buffer_.size()) {
            if (RAND_bytes(buffer_.data(), int(buffer_.size())) != 1)
                throw std::runtime_error("random source failed");
            used_ = 0;
        }
        return buffer_[used_++];
    }

private:
    std::array<unsigned char, 256> buffer_{};
    std::size_t used_ = buffer_.size();
};

// Uniform over the alphabet: bytes from 248 up are drawn again (248 = 4 * 62).
char randomAlphabetCharacter(RandomBytes &random)
{
    for (;;) {
        const unsigned char byte = random.next();
        if (byte < 4 * kAlphabetSize)
            return kAlphabet[byte % kAlphabetSize];
    }
}

int digitValue(QChar c)
{
    return c.isDigit() ? c.digitValue() : 0;
}

// The filler comes from next(); the time digits are written over it.
template <typename Filler>
QString nonceWith(const QDateTime &localTime, int step, Filler next)
{
    QString nonce;
    nonce.reserve(NONCE_LENGTH);
    nonce.append(QChar('0' + step));
    for (int i = 1; i < NONCE_LENGTH; ++i)
        nonce.append(QChar(next(i)));
    const QString time = localTime.toString(kTimeFormat);
    for (int i = 1; i <= kTimeDigits && i <= time.size(); ++i)
        nonce[i * step] = QChar('0' + (9 - digitValue(time[i - 1])));
    return nonce;
}

} // namespace

QString generateNonceAt(const QDateTime &localTime, int step)
{
    RandomBytes random;
    return nonceWith(localTime, step, [&random](int) { return randomAlphabetCharacter(random); });
}

QString generateNonce()
{
#ifdef TOLVANE_TEST_SEAMS
    if (const QDateTime fixed = testseams::fixedClock(); fixed.isValid())
        return nonceWith(fixed, 2, [](int i) { return kAlphabet[i % kAlphabetSize]; });
#endif
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
        throw std::runtime_error("random source failed");
    // The local time's fields, read without the toolkit's look at the zone's file per call.
    const tm local = velk::platform::localTimeOf(std::time(nullptr));
    const QDateTime fields(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                           QTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)), Qt::UTC);
    return generateNonceAt(fields, (byte % 8) + 2);
}

bool verifyNonce(const QString &nonce)
{
    return verifyNonceAt(nonce, testseams::now());
}

bool verifyNonceAt(const QString &nonce, const QDateTime &localNow)
{
    if (nonce.isEmpty())
        return false;
    const int step = digitValue(nonce[0]);
    if (step < 1 || kTimeDigits * step >= nonce.size())
        return false;
    QString time;
    for (int i = 1; i <= kTimeDigits; ++i)
        time.append(QChar('0' + (9 - digitValue(nonce[i * step]))));
    for (int shift : {3, 2, 1, 0, -1}) {
        if (time == localNow.addSecs(shift).toString(kTimeFormat))
            return true;
    }
    return false;
}

} // namespace velk::kxsigner
