#include "velk-utf8.h"

// The ranges of the second byte rule out overlong forms (E0, F0), encoded surrogates (ED) and
// code points above U+10FFFF (F4).
std::size_t utf8MultiByteSequenceLength(const unsigned char *text, std::size_t at, std::size_t size)
{
    const unsigned char lead = text[at];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (size - at < length || text[at + 1] < low || text[at + 1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (text[at + i] < 0x80 || text[at + i] > 0xBF)
            return 0;
    }
    return length;
}
