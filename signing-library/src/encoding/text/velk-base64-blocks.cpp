#include "velk-base64-blocks.h"

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VELK_BASE64_X86 1
#include <immintrin.h>
#endif

namespace velk::base64 {

namespace {

#ifdef VELK_BASE64_X86

// A character is looked up by its low and its high four bits; it is outside the alphabet when
// both lookups share a bit. Bit 0: high 2 ('+' and '/' only); 1: high 3 (digits, low 0-9);
// 2: high 4 and 6 (letters from low 1); 3: high 5 and 7 (letters to low 10); 4: any other high.
#define VELK_BASE64_OUTSIDE_BY_LOW                                                                             \
    0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define VELK_BASE64_CLASS_BY_HIGH                                                                              \
    0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
// What to add to a character for its value, by its high four bits less one for '/' (which so
// stands apart from '+'): '/' +16, '+' +19, digits +4, capitals -65, small letters -71.
#define VELK_BASE64_SHIFT_BY_HIGH 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Each group's 24 bits, high byte first, from the 32-bit lanes they are joined in.
#define VELK_BASE64_GROUP_BYTES 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("ssse3"))) __m128i outsideSsse3(__m128i in, __m128i *high)
{
    const __m128i nibble = _mm_set1_epi8(0x0F);
    *high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i byLow = _mm_shuffle_epi8(_mm_setr_epi8(VELK_BASE64_OUTSIDE_BY_LOW), _mm_and_si128(in, nibble));
    const __m128i byHigh = _mm_shuffle_epi8(_mm_setr_epi8(VELK_BASE64_CLASS_BY_HIGH), *high);
    return _mm_and_si128(byLow, byHigh);
}

__attribute__((target("ssse3"))) std::size_t decodeSsse3(const char *text, std::size_t size, char *out)
{
    const __m128i shifts = _mm_setr_epi8(VELK_BASE64_SHIFT_BY_HIGH);
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i groupBytes = _mm_setr_epi8(VELK_BASE64_GROUP_BYTES);
    std::size_t i = 0;
    // Each block is read whole before its 12 bytes are written, which end before the next block.
    for (; i + 16 <= size; i += 16, out += 12) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        __m128i high;
        const __m128i outside = outsideSsse3(in, &high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) != 0xFFFF)
            break;
        const __m128i shift = _mm_shuffle_epi8(shifts, _mm_add_epi8(high, _mm_cmpeq_epi8(in, slash)));
        const __m128i values = _mm_add_epi8(in, shift);
        // Four 6-bit values to 12 bits a pair, two pairs to the group's 24 bits.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(groups, groupBytes);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
        const std::uint32_t last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + 8, &last, 4);
    }
    return i;
}

__attribute__((target("ssse3"))) std::size_t alphabetRunSsse3(const char *text, std::size_t size)
{
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        __m128i high;
        const __m128i outside = outsideSsse3(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i)), &high);
        const unsigned inside = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())));
        if (inside != 0xFFFF)
            return i + unsigned(__builtin_ctz(~inside));
    }
    return i;
}

// Each group of three bytes b0 b1 b2 spread over a 32-bit lane as b1 b0 b2 b1, so that each
// 6-bit value can be cut out with one multiply: values 0 and 2 shifted down (high half of a
// 16-bit product), 1 and 3 shifted up (low half).
#define VELK_BASE64_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
// What to add to a value for its character, by (value - 51, saturated at 0), or 13 below 26:
// small letters +71, digits -4, '+' -19, '/' -16, capitals +65.
#define VELK_BASE64_CHARACTER_SHIFT 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0

__attribute__((target("ssse3"))) std::size_t encodeSsse3(const unsigned char *bytes, std::size_t size, char *out)
{
    std::size_t i = 0;
    // 12 bytes a step, read 16 at a time.
    for (; i + 16 <= size; i += 12, out += 16) {
        const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i)),
                                            _mm_setr_epi8(VELK_BASE64_SPREAD));
        const __m128i evenValues = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)),
                                                   _mm_set1_epi32(0x04000040));
        const __m128i oddValues = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)),
                                                  _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(evenValues, oddValues);
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
        const __m128i characters =
            _mm_add_epi8(values, _mm_shuffle_epi8(_mm_setr_epi8(VELK_BASE64_CHARACTER_SHIFT), range));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), characters);
    }
    return i;
}

__attribute__((target("avx2"))) __m256i outsideAvx2(__m256i in, __m256i *high)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    *high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i byLow = _mm256_shuffle_epi8(
        _mm256_setr_epi8(VELK_BASE64_OUTSIDE_BY_LOW, VELK_BASE64_OUTSIDE_BY_LOW), _mm256_and_si256(in, nibble));
    const __m256i byHigh =
        _mm256_shuffle_epi8(_mm256_setr_epi8(VELK_BASE64_CLASS_BY_HIGH, VELK_BASE64_CLASS_BY_HIGH), *high);
    return _mm256_and_si256(byLow, byHigh);
}

__attribute__((target("avx2"))) std::size_t decodeAvx2(const char *text, std::size_t size, char *out)
{
    const __m256i shifts = _mm256_setr_epi8(VELK_BASE64_SHIFT_BY_HIGH, VELK_BASE64_SHIFT_BY_HIGH);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i groupBytes = _mm256_setr_epi8(VELK_BASE64_GROUP_BYTES, VELK_BASE64_GROUP_BYTES);
    // The two halves' 12 bytes side by side.
    const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    // Each block is read whole before its 24 bytes are written, which end before the next block.
    for (; i + 32 <= size; i += 32, out += 24) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + i));
        __m256i high;
        const __m256i outside = outsideAvx2(in, &high);
        if (!_mm256_testz_si256(outside, outside))
            break;
        const __m256i shift = _mm256_shuffle_epi8(shifts, _mm256_add_epi8(high, _mm256_cmpeq_epi8(in, slash)));
        const __m256i values = _mm256_add_epi8(in, shift);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, groupBytes), halves);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t alphabetRunAvx2(const char *text, std::size_t size)
{
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        __m256i high;
        const __m256i outside =
            outsideAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(text + i)), &high);
        const auto inside = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(outside, _mm256_setzero_si256())));
        if (inside != 0xFFFFFFFFu)
            return i + unsigned(__builtin_ctz(~inside));
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char *bytes, std::size_t size, char *out)
{
    std::size_t i = 0;
    // 24 bytes a step, 12 in each half, read 16 at a time.
    for (; i + 28 <= size; i += 24, out += 32) {
        const __m256i loaded =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i + 12)), 1);
        const __m256i in = _mm256_shuffle_epi8(loaded, _mm256_setr_epi8(VELK_BASE64_SPREAD, VELK_BASE64_SPREAD));
        const __m256i evenValues = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                                      _mm256_set1_epi32(0x04000040));
        const __m256i oddValues = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                                     _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(evenValues, oddValues);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_or_si256(
            range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
        const __m256i shifts =
            _mm256_setr_epi8(VELK_BASE64_CHARACTER_SHIFT, VELK_BASE64_CHARACTER_SHIFT);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                            _mm256_add_epi8(values, _mm256_shuffle_epi8(shifts, range)));
    }
    return i;
}

bool hasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool hasSsse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

const BlockKernels KERNELS[] = {
    {"avx2", 32, hasAvx2, decodeAvx2, alphabetRunAvx2, encodeAvx2},
    {"ssse3", 16, hasSsse3, decodeSsse3, alphabetRunSsse3, encodeSsse3},
};
constexpr std::size_t KERNEL_COUNT = sizeof KERNELS / sizeof KERNELS[0];

#else

const BlockKernels *const KERNELS = nullptr;
constexpr std::size_t KERNEL_COUNT = 0;

#endif

// The first set this processor runs; null for none.
const BlockKernels *chosenKernels()
{
    static const BlockKernels *const chosen = [] {
        for (std::size_t at = 0; at < KERNEL_COUNT; ++at) {
            if (KERNELS[at].runs())
                return &KERNELS[at];
        }
        return static_cast<const BlockKernels *>(nullptr);
    }();
    return chosen;
}

} // namespace

const BlockKernels *blockKernels(std::size_t *count)
{
    *count = KERNEL_COUNT;
    return KERNELS;
}

std::size_t decodeBlocks(const char *text, std::size_t size, char *out)
{
    const BlockKernels *kernels = chosenKernels();
    return kernels ? kernels->decode(text, size, out) : 0;
}

std::size_t alphabetRunBlocks(const char *text, std::size_t size)
{
    const BlockKernels *kernels = chosenKernels();
    return kernels ? kernels->alphabetRun(text, size) : 0;
}

std::size_t encodeBlocks(const unsigned char *bytes, std::size_t size, char *out)
{
    const BlockKernels *kernels = chosenKernels();
    return kernels ? kernels->encode(bytes, size, out) : 0;
}

} // namespace velk::base64
