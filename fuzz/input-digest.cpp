// Every input libFuzzer runs passes here before the target sees it (each target is linked with
// --wrap=LLVMFuzzerTestOneInput): a digest of all of them in their order, printed at a normal
// exit, tells whether two runs tried the same inputs. Left out of the coverage
// (coverage-ignorelist.txt), so that libFuzzer sees what it would see without it.
//
// With TOLVANE_FUZZ_TRACE set, each input also prints its own digest and that of the coverage
// counters it left, and input number TOLVANE_FUZZ_TRACE prints every counter it set with its
// address: where two runs part, the counters that differ name the code whose coverage depends on
// something other than the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <errno.h>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The coverage counters and their addresses, as the linker gathers them.
extern "C" std::uint8_t __start___sancov_cntrs[], __stop___sancov_cntrs[];
extern "C" std::uintptr_t __start___sancov_pcs[];

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

std::uint64_t digest = FNV_OFFSET;
unsigned long long inputs = 0;

std::uint64_t mixed(std::uint64_t into, const std::uint8_t *bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        into = (into ^ bytes[i]) * FNV_PRIME;
    return into;
}

void printDigest()
{
    // A process that measures one input again for the budget target runs on its parent's behalf:
    // its inputs are the parent's.
    if (std::getenv("TOLVANE_FUZZ_BUDGET_FRESH"))
        return;
    std::fprintf(stderr, "%s: %llu inputs, digest %016llx\n", program_invocation_short_name, inputs,
                 static_cast<unsigned long long>(digest));
}

void trace(const char *dumped, const uint8_t *data, size_t size)
{
    const size_t counters = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    std::fprintf(stderr, "input %llu: digest %016llx, counters %016llx\n", inputs,
                 static_cast<unsigned long long>(mixed(FNV_OFFSET, data, size)),
                 static_cast<unsigned long long>(mixed(FNV_OFFSET, __start___sancov_cntrs, counters)));
    if (std::strtoull(dumped, nullptr, 10) != inputs)
        return;
    for (size_t i = 0; i < counters; ++i) {
        if (__start___sancov_cntrs[i] != 0)
            std::fprintf(stderr, "counter %zu at %#zx: %u\n", i, size_t(__start___sancov_pcs[2 * i]),
                         unsigned(__start___sancov_cntrs[i]));
    }
}

} // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (inputs++ == 0)
        std::atexit(printDigest);
    // The length first: inputs that run one after another still count apart.
    for (unsigned shift = 0; shift < 64; shift += 8) {
        const auto byte = static_cast<std::uint8_t>(std::uint64_t(size) >> shift);
        digest = mixed(digest, &byte, 1);
    }
    digest = mixed(digest, data, size);
    const int result = __real_LLVMFuzzerTestOneInput(data, size);
    if (const char *dumped = std::getenv("TOLVANE_FUZZ_TRACE"))
        trace(dumped, data, size);
    return result;
}
