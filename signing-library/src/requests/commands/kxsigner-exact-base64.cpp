/*
 * Decodes Base64 text that arrives in pieces of any length, letting blanks through and refusing
 * whatever else is not exact Base64. Each feed() appends whole decoded groups to decoded_, while
 * an unfinished group waits in group_, held_ and fill_, so a group may be split between two calls.
 * finish() comes after the last piece, judges the last group and hands the bytes over. The first
 * fault stays in fault_, throws away what was decoded and makes later calls return false.
 */
#include "kxsigner-exact-base64.h"

#include <array>
#include <cstdint>
#include <limits>

#include "velk-commons.h"
#include "velk-platform-memory.h"

namespace velk::kxsigner::request {

namespace {

bool isBase64Space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Called for a character that feed() refused, so the last line is reached only by an '=' with
// fewer than two characters held.
const char *faultOf(unsigned char c, bool inAlphabet, int held, int fill)
{
    if (!inAlphabet && c != '=')
        return "a character outside the Base64 alphabet";
    if (fill > 0)
        return inAlphabet ? "a character after the '=' fill" : "more '=' than the last group needs";
    return held == 1 ? "a last group of one character" : "an '=' that ends no group";
}

} // namespace

ExactBase64::ExactBase64(std::size_t expectedText)
{
    // QByteArray counts in int, so the size is checked before the casts below; the 3 is the spare
    // group added to the reservation.
    if (expectedText / 4 * 3 > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 3)
        throw std::length_error("Base64 text too long");
    decoded_.reserve(static_cast<int>(expectedText / 4 * 3 + 3));
    velk::platform::adviseHugePages(decoded_.data(), std::size_t(decoded_.capacity()));
}

bool ExactBase64::feed(const char *text, std::size_t size)
{
    static const auto values = [] {
        std::array<signed char, 256> table;
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    if (fault_)
        return false;
    // Up to three characters held from earlier calls can complete one group more than this piece
    // has: 5 characters after 3 held give two groups, 6 bytes, which is 5 / 4 * 3 + 3.
    const std::size_t room = size / 4 * 3 + 3;
    if (room > static_cast<std::size_t>(std::numeric_limits<int>::max() - decoded_.size()))
        throw std::length_error("Base64 text too long");
    const int start = decoded_.size();
    decoded_.resize(start + static_cast<int>(room));
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    char *out = decoded_.data() + start;
    for (std::size_t i = 0; i < size;) {
        if (held_ == 0 && fill_ == 0) {
            // Whole groups at a time, up to the first one that is not all of the alphabet.
            const std::size_t whole = base64_decode_groups(text + i, size - i, out);
            i += whole;
            out += whole / 4 * 3;
            if (i == size)
                break;
        }
        const unsigned char c = in[i++];
        const int value = values[c];
        if (value >= 0 && fill_ == 0) {
            group_ = group_ << 6 | unsigned(value);
            if (++held_ == 4) {
                out[0] = static_cast<char>(group_ >> 16);
                out[1] = static_cast<char>(group_ >> 8);
                out[2] = static_cast<char>(group_);
                out += 3;
                held_ = 0;
                group_ = 0;
            }
        } else if (c == '=' && held_ >= 2 && held_ + fill_ < 4) {
            ++fill_;
        } else if (!isBase64Space(c)) {
            fault_ = faultOf(c, value >= 0, held_, fill_);
            break;
        }
    }
    if (fault_) {
        QByteArray().swap(decoded_);
        return false;
    }
    decoded_.truncate(static_cast<int>(out - decoded_.data()));
    return true;
}

bool ExactBase64::finish(QByteArray *bytes)
{
    // Fill may be left out altogether, so "QQ" ends as well as "QQ==", but "QQ=" is refused.
    if (!fault_ && held_ == 1)
        fault_ = "a last group of one character";
    else if (!fault_ && fill_ > 0 && held_ + fill_ != 4)
        fault_ = "a last group whose '=' fill is cut short";
    if (fault_) {
        QByteArray().swap(decoded_);
        bytes->clear();
        return false;
    }
    // A last group of 2 characters gives one byte, of 3 two; the bits left over are not read.
    if (held_ >= 2)
        decoded_.append(static_cast<char>(group_ >> (6 * held_ - 8)));
    // Three characters hold 18 bits: "QUI" gives 'A' from the shift by 10 and 'B' from the shift
    // by 2.
    if (held_ == 3)
        decoded_.append(static_cast<char>(group_ >> 2));
    held_ = 0;
    group_ = 0;
    *bytes = std::move(decoded_);
    return true;
}

} // namespace velk::kxsigner::request
