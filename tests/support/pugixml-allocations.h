#pragma once

// pugixml's allocations, counted, for budgets of its memory: the bytes it holds now and the most
// it held since the last mark. Header only, so that the fuzz targets (built without the test
// support library) can use it too. install() comes before any document or query exists.

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include <pugixml.hpp>

namespace tolvane::test::pugixml_allocations {

inline std::size_t held = 0;
inline std::size_t peak = 0;

inline void *allocate(std::size_t size)
{
    auto *block = static_cast<std::size_t *>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block)
        return nullptr;
    *block = size;
    held += size;
    peak = std::max(peak, held);
    return reinterpret_cast<char *>(block) + sizeof(std::max_align_t);
}

inline void deallocate(void *pointer)
{
    if (!pointer)
        return;
    auto *block = reinterpret_cast<std::size_t *>(static_cast<char *>(pointer) - sizeof(std::max_align_t));
    held -= *block;
    std::free(block);
}

// Not thread-safe: pugixml is used from one thread while counted.
inline void install()
{
    pugi::set_memory_management_functions(allocate, deallocate);
}

// The bytes pugixml held at most while `work` ran, beyond what it held before.
template <typename Work>
std::size_t addedPeak(Work work)
{
    const std::size_t before = held;
    peak = before;
    work();
    return peak - before;
}

} // namespace tolvane::test::pugixml_allocations
