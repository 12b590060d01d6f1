// Every input libFuzzer runs passes here before the target sees it (each target is linked with
// --wrap=LLVMFuzzerTestOneInput): a digest of all of them in their order, printed at a normal
// exit, tells whether two runs tried the same inputs. Built without coverage, so that libFuzzer
// sees what it saw without it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <errno.h>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

std::uint64_t digest = FNV_OFFSET;
unsigned long long inputs = 0;

void mix(std::uint8_t byte)
{
    digest = (digest ^ byte) * FNV_PRIME;
}

void printDigest()
{
    std::fprintf(stderr, "%s: %llu inputs, digest %016llx\n", program_invocation_short_name, inputs,
                 static_cast<unsigned long long>(digest));
}

} // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (inputs++ == 0)
        std::atexit(printDigest);
    // The length first: inputs that run one after another still count apart.
    for (unsigned shift = 0; shift < 64; shift += 8)
        mix(static_cast<std::uint8_t>(std::uint64_t(size) >> shift));
    for (size_t i = 0; i < size; ++i)
        mix(data[i]);
    return __real_LLVMFuzzerTestOneInput(data, size);
}
