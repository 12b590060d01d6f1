/*
 * Tells the kernel which parts of large blocks should use huge pages, and gives the pages of
 * finished data back while their mapping stays usable. The work lies in the rounding: inward where
 * only whole pages may be touched, outward where the advice should cover the block's edges. The
 * masks need page sizes that are powers of two.
 */
#include "velk-platform-memory.h"

#include <cstdint>

#include <sys/mman.h>
#include <string.h>
#include <unistd.h>

namespace velk::platform {

namespace {

constexpr std::uintptr_t HUGE_PAGE = HUGE_PAGE_BYTES;
constexpr std::size_t SMALLEST_ADVISED = std::size_t(4) << 20;
// What an allocator keeps after a block it mapped on its own, at most: the rest of its last page.
constexpr std::uintptr_t ALLOCATOR_TAIL = 64;

void advise(std::uintptr_t first, std::uintptr_t last)
{
#ifdef MADV_HUGEPAGE
    // The result is ignored because this is only advice: without it the memory works as before.
    if (first < last)
        ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)first;
    (void)last;
#endif
}

} // namespace

void adviseHugePages(const void *data, std::size_t size)
{
    if (!data || size < SMALLEST_ADVISED)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    advise((begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), (begin + size) & ~(HUGE_PAGE - 1));
}

void adviseHugePagesGrowing(const void *data, std::size_t size)
{
    // From one huge page on: the advice then holds for every size the block grows to.
    if (!data || size < HUGE_PAGE)
        return;
    static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // With 4096-byte pages, a block ending 16 bytes before a page boundary also takes in the next
    // page, as the allocator's 64 bytes may reach into it.
    advise(begin & ~(page - 1), (begin + size + ALLOCATOR_TAIL + page - 1) & ~(page - 1));
}

// The contents are lost: private anonymous pages read as zero afterwards, and the partial pages at
// both ends are overwritten. With 0x1000-byte pages, 0x1100 to 0x4100 drops 0x2000 to 0x4000 and
// wipes 0xF00 bytes before and 0x100 after.
void releaseBytes(void *data, std::size_t size)
{
    if (!data || size == 0)
        return;
    static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = begin + size;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    // Without a whole page inside, or when the kernel refuses, all bytes are overwritten instead.
    if (first >= last || ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED) != 0) {
        ::explicit_bzero(data, size);
        return;
    }
    ::explicit_bzero(data, first - begin);
    ::explicit_bzero(reinterpret_cast<void *>(last), end - last);
}

// Returns where the remaining data starts, or `data` itself when no whole huge page lies inside;
// bytes before the first huge-page boundary are left untouched.
char *releaseWholeHugePages(char *data, std::size_t size)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
    if (!data || first >= last)
        return data;
    releaseBytes(reinterpret_cast<void *>(first), last - first);
    return reinterpret_cast<char *>(last);
}

} // namespace velk::platform
