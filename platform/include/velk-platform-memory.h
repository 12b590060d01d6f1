#pragma once

#include <cstddef>

namespace velk::platform {

// The size of the huge pages adviseHugePages asks for.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;

// Asks the kernel to back the untouched buffer [data, data + size) with huge pages where it can
// (only whole 2 MiB ranges inside it). A fresh page costs a fault on its first write, and the
// host's buffers of tens of megabytes spend much of their time there; a huge page takes 512 at
// once. A hint only: buffers under 4 MiB and kernels without the feature are left as they are.
void adviseHugePages(const void *data, std::size_t size);

// The same advice for a block the allocator maps on its own and that may still grow (realloc):
// it covers every page of the block's mapping, the allocator's header and tail included, so that
// the mapping stays one piece, which realloc moves to its new size without copying a byte. Advice
// on a part of it splits it, and realloc copies a split mapping into a fresh one. Given from 2 MiB
// on, since the advice goes with the mapping as it grows.
void adviseHugePagesGrowing(const void *data, std::size_t size);

// Clears [data, data + size) and gives its whole pages back to the system at once: they read as
// zero afterwards and are resident again only when written. The parts of pages at either end
// are overwritten with zeros. For a large text of secrets that is done with, or read past.
void releaseBytes(void *data, std::size_t size);

// Gives back, as releaseBytes does, only the huge pages that lie whole in [data, data + size),
// leaving the rest as it is; returns where they end, or data when there are none. For a large
// text given back in steps as it is read: giving back part of a huge page splits it, which
// costs more than reading the text.
char *releaseWholeHugePages(char *data, std::size_t size);

} // namespace velk::platform
