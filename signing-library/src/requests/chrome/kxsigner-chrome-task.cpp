// Decoding a plain message's task as the message arrives.

#include "kxsigner-chrome-task.h"

#include <cstring>

#include <openssl/crypto.h>

#include "velk-commons.h"

namespace velk::kxsigner::chrome::detail {

namespace {

// {"task":" token by token, blanks allowed before each.
const char *const kOpening[] = {"{", "\"task\"", ":", "\""};
constexpr std::size_t kOpeningTokens = sizeof kOpening / sizeof kOpening[0];

// The rest of a plain message after its Base64 run: '=' fill, the closing quote, the closing
// brace, blanks between and after.
bool isPlainEnding(const char *text, std::size_t size)
{
    std::size_t at = 0;
    while (at < size && text[at] == '=')
        ++at;
    if (at == size || text[at++] != '"')
        return false;
    while (at < size && isJsonBlank(text[at]))
        ++at;
    if (at == size || text[at++] != '}')
        return false;
    while (at < size && isJsonBlank(text[at]))
        ++at;
    return at == size;
}

} // namespace

PlainTaskDecoder::PlainTaskDecoder(std::string *out, bool decodeData) : out_(out)
{
    if (decodeData)
        dataDecoder_.emplace(out);
}

void PlainTaskDecoder::deliver(const char *bytes, std::size_t size)
{
    const std::size_t from = out_->size();
    out_->append(bytes, size);
    if (dataDecoder_)
        dataDecoder_->take(from);
}

PlainTaskDecoder::~PlainTaskDecoder()
{
    // The task carries the PIN.
    OPENSSL_cleanse(opening_, sizeof opening_);
    OPENSSL_cleanse(pending_, sizeof pending_);
    OPENSSL_cleanse(ending_, sizeof ending_);
}

bool PlainTaskDecoder::openingMatched(char c)
{
    opening_[openingSize_++] = c;
    if (matched_ == 0 && isJsonBlank(c))
        return false;
    const char *token = kOpening[token_];
    if (c != token[matched_]) {
        token_ = kOpeningTokens + 1; // not the plain form
        return false;
    }
    if (token[++matched_] != '\0')
        return false;
    matched_ = 0;
    return ++token_ == kOpeningTokens;
}

void PlainTaskDecoder::feed(char *bytes, std::size_t size)
{
    while (size > 0) {
        switch (phase_) {
        case Phase::Opening:
            if (openingMatched(*bytes)) {
                phase_ = Phase::Run;
            } else if (token_ > kOpeningTokens || openingSize_ == kMostAround) {
                out_->append(opening_, openingSize_);
                phase_ = Phase::Text;
            }
            ++bytes;
            --size;
            break;
        case Phase::Run: {
            // A group begun in an earlier read is finished first.
            while (pendingSize_ > 0 && pendingSize_ < 4 && size > 0 && is_base64(static_cast<unsigned char>(*bytes))) {
                pending_[pendingSize_++] = *bytes++;
                --size;
            }
            if (pendingSize_ == 4) {
                char group[3];
                deliver(group, base64_decode_groups(pending_, 4, group) / 4 * 3);
                OPENSSL_cleanse(group, sizeof group);
                pendingSize_ = 0;
            }
            if (pendingSize_ > 0) {
                if (size > 0)
                    phase_ = Phase::Ending;
                break;
            }
            const std::size_t whole = base64_decode_groups(bytes, size, bytes);
            const std::size_t run = whole + base64RunLength(bytes + whole, size - whole);
            deliver(bytes, whole / 4 * 3);
            std::memcpy(pending_, bytes + whole, run - whole);
            pendingSize_ = run - whole;
            bytes += run;
            size -= run;
            if (size > 0)
                phase_ = Phase::Ending;
            break;
        }
        case Phase::Ending:
            if (endingSize_ == kMostAround) {
                restoreText();
                break;
            }
            ending_[endingSize_++] = *bytes++;
            --size;
            break;
        case Phase::Text:
            out_->append(bytes, size);
            size = 0;
            break;
        }
    }
}

void PlainTaskDecoder::restoreText()
{
    // Every group decoded so far was four characters of the alphabet, which encode again as
    // they were. Back to front, each group's characters land at or after its bytes, never on
    // the bytes of a group still to encode.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The task's bytes as they were decoded first.
    if (dataDecoder_)
        dataDecoder_->restore();
    const std::size_t groups = out_->size() / 3;
    out_->resize(openingSize_ + 4 * groups);
    char *text = out_->data();
    for (std::size_t group = groups; group-- > 0;) {
        const auto *in = reinterpret_cast<const unsigned char *>(text + 3 * group);
        const unsigned value = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | unsigned(in[2]);
        char *at = text + openingSize_ + 4 * group;
        at[0] = alphabet[value >> 18];
        at[1] = alphabet[(value >> 12) & 63];
        at[2] = alphabet[(value >> 6) & 63];
        at[3] = alphabet[value & 63];
    }
    std::memcpy(text, opening_, openingSize_);
    out_->append(pending_, pendingSize_);
    out_->append(ending_, endingSize_);
    phase_ = Phase::Text;
}

bool PlainTaskDecoder::finish()
{
    switch (phase_) {
    case Phase::Opening:
        out_->append(opening_, openingSize_);
        phase_ = Phase::Text;
        return false;
    case Phase::Run:
        restoreText();
        return false;
    case Phase::Ending:
        if (!isPlainEnding(ending_, endingSize_)) {
            restoreText();
            return false;
        }
        {
            char group[3];
            std::size_t stopped = 0;
            deliver(group, base64_decode_to(pending_, pendingSize_, group, &stopped));
            OPENSSL_cleanse(group, sizeof group);
        }
        if (dataDecoder_)
            data_ = dataDecoder_->finish();
        return true;
    case Phase::Text:
        break;
    }
    return false;
}

} // namespace velk::kxsigner::chrome::detail
