#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "velk-platform-memory.h"

namespace {

constexpr std::uintptr_t MiB = std::uintptr_t(1) << 20;

// The kernel's own account of a mapping: the address ranges within [begin, end) whose VmFlags
// carry "hg" (advised for huge pages), as /proc/self/smaps lists them.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advisedRanges(std::uintptr_t begin, std::uintptr_t end)
{
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::uintptr_t from = 0, to = 0;
    while (std::getline(smaps, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            from = std::stoull(line.substr(0, dash), nullptr, 16);
            to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        } else if (line.rfind("VmFlags:", 0) == 0 && from < end && to > begin) {
            std::istringstream flags(line.substr(8));
            for (std::string flag; flags >> flag;) {
                if (flag == "hg")
                    ranges.emplace_back(from, to);
            }
        }
    }
    return ranges;
}

// An anonymous mapping whose start lies on a 2 MiB boundary.
class AlignedMapping {
public:
    explicit AlignedMapping(std::size_t size) : size_(size + 2 * MiB)
    {
        void *mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED)
            raw_ = static_cast<char *>(mapped);
    }
    ~AlignedMapping()
    {
        if (raw_)
            ::munmap(raw_, size_);
    }
    AlignedMapping(const AlignedMapping &) = delete;
    AlignedMapping &operator=(const AlignedMapping &) = delete;

    std::uintptr_t base() const { return (reinterpret_cast<std::uintptr_t>(raw_) + 2 * MiB - 1) & ~(2 * MiB - 1); }
    bool valid() const { return raw_ != nullptr; }

private:
    std::size_t size_;
    char *raw_ = nullptr;
};

struct Advice {
    const char *name;
    std::uintptr_t offset; // of the buffer from a 2 MiB boundary
    std::uintptr_t size;
    std::uintptr_t advisedFrom, advisedTo; // expected, from the same boundary; equal when none
};

void PrintTo(const Advice &value, std::ostream *out)
{
    *out << value.name;
}

class HugePageAdvice : public ::testing::TestWithParam<Advice> {};

TEST_P(HugePageAdvice, CoversTheWholeHugePagesInsideTheBufferOnly)
{
    const Advice &advice = GetParam();
    AlignedMapping mapping(20 * MiB);
    ASSERT_TRUE(mapping.valid());
    velk::platform::adviseHugePages(reinterpret_cast<const void *>(mapping.base() + advice.offset), advice.size);
    const auto ranges = advisedRanges(mapping.base(), mapping.base() + 20 * MiB);
    if (advice.advisedFrom == advice.advisedTo) {
        EXPECT_TRUE(ranges.empty());
        return;
    }
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first - mapping.base(), advice.advisedFrom);
    EXPECT_EQ(ranges[0].second - mapping.base(), advice.advisedTo);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, HugePageAdvice,
    ::testing::Values(Advice{"aligned16MiB", 0, 16 * MiB, 0, 16 * MiB},
                      Advice{"unalignedBothEnds", 16, 16 * MiB, 2 * MiB, 16 * MiB},
                      Advice{"heapLikeStart", 4096 + 16, 10 * MiB, 2 * MiB, 10 * MiB},
                      Advice{"justUnderTheSmallest", 0, 4 * MiB - 1, 0, 0},
                      Advice{"smallestAdvised", 0, 4 * MiB, 0, 4 * MiB},
                      Advice{"oneWholeHugePageInside", MiB, 4 * MiB, 2 * MiB, 4 * MiB}));

TEST(HugePageAdvice, NoBufferIsNothingToAdvise)
{
    velk::platform::adviseHugePages(nullptr, 64 * MiB);
}

// A block mapped on its own as the allocator maps a large one: its data starts after a header and
// ends before a short tail, in whole pages, between two inaccessible guard pages that no advice
// merges with it.
class OwnMapping {
public:
    static constexpr std::size_t HEADER = 40;
    static constexpr std::size_t TAIL = 33;

    explicit OwnMapping(std::size_t dataSize)
        : page_(std::size_t(::sysconf(_SC_PAGESIZE))),
          size_((HEADER + dataSize + TAIL + page_ - 1) / page_ * page_)
    {
        void *mapped = ::mmap(nullptr, size_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return;
        guarded_ = static_cast<char *>(mapped);
        if (::mprotect(guarded_ + page_, size_, PROT_READ | PROT_WRITE) == 0)
            base_ = guarded_ + page_;
    }
    ~OwnMapping()
    {
        if (base_)
            ::munmap(base_, size_);
        if (guarded_) {
            ::munmap(guarded_, page_);
            ::munmap(guarded_ + page_ + size_, page_);
        }
    }
    OwnMapping(const OwnMapping &) = delete;
    OwnMapping &operator=(const OwnMapping &) = delete;

    bool valid() const { return base_ != nullptr; }
    std::uintptr_t begin() const { return reinterpret_cast<std::uintptr_t>(base_); }
    std::uintptr_t end() const { return begin() + size_; }
    char *data() const { return base_ + HEADER; }
    std::size_t dataSize() const { return size_ - HEADER - TAIL; }
    // Grown as realloc grows a block mapped on its own; false when the kernel refuses.
    bool grow()
    {
        void *moved = ::mremap(base_, size_, 2 * size_, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return false;
        base_ = static_cast<char *>(moved);
        size_ *= 2;
        return true;
    }

private:
    std::size_t page_;
    std::size_t size_;
    char *guarded_ = nullptr;
    char *base_ = nullptr;
};

// The advice for a growing block covers its whole mapping, which the kernel then still moves in one
// piece; the advice for a fixed buffer, on its whole huge pages only, leaves a mapping that cannot.
TEST(HugePageAdvice, KeepsAGrowingBlockOneMappingThatGrowsInPlaceOfACopy)
{
    for (const std::size_t size : {2 * MiB, 9 * MiB + 123, 16 * MiB}) {
        SCOPED_TRACE(size);
        OwnMapping block(size);
        ASSERT_TRUE(block.valid());
        velk::platform::adviseHugePagesGrowing(block.data(), block.dataSize());
        const auto ranges = advisedRanges(block.begin(), block.end());
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].first, block.begin());
        EXPECT_EQ(ranges[0].second, block.end());
        block.data()[0] = 'x';
        ASSERT_TRUE(block.grow());
        EXPECT_EQ(block.data()[0], 'x');
        EXPECT_EQ(advisedRanges(block.begin(), block.end()).size(), 1u);
    }
    OwnMapping split(9 * MiB);
    ASSERT_TRUE(split.valid());
    velk::platform::adviseHugePages(split.data(), split.dataSize());
    EXPECT_FALSE(split.grow());
}

TEST(HugePageAdvice, LeavesAGrowingBlockUnderOneHugePageAsItIs)
{
    OwnMapping block(2 * MiB - 1);
    ASSERT_TRUE(block.valid());
    velk::platform::adviseHugePagesGrowing(block.data(), 2 * MiB - 1);
    EXPECT_TRUE(advisedRanges(block.begin(), block.end()).empty());
    velk::platform::adviseHugePagesGrowing(nullptr, 64 * MiB);
}

// A text given back in steps: only the huge pages wholly inside the span go (they read as zero),
// every byte around them stays as written, and the end of what went is where the next step starts.
TEST(HugePageRelease, GivesBackTheWholeHugePagesInsideTheSpanOnly)
{
    const struct {
        const char *name;
        std::uintptr_t offset, size;     // of the span, from a 2 MiB boundary
        std::uintptr_t zeroFrom, zeroTo; // expected, from the same boundary; equal when none
    } rows[] = {
        {"aligned", 0, 6 * MiB, 0, 6 * MiB},
        {"unalignedBothEnds", 16, 6 * MiB, 2 * MiB, 6 * MiB},
        {"endsInsideAHugePage", 2 * MiB, 3 * MiB + 5, 2 * MiB, 4 * MiB},
        {"oneHugePageLessAByte", 0, 2 * MiB - 1, 0, 0},
        {"acrossABoundaryOnly", MiB, 2 * MiB, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        AlignedMapping mapping(10 * MiB);
        ASSERT_TRUE(mapping.valid());
        auto *base = reinterpret_cast<char *>(mapping.base());
        std::memset(base, 'x', 10 * MiB);
        char *const span = base + row.offset;
        char *const end = velk::platform::releaseWholeHugePages(span, row.size);
        EXPECT_EQ(end, row.zeroFrom == row.zeroTo ? span : base + row.zeroTo);
        std::string expected(10 * MiB, 'x');
        expected.replace(row.zeroFrom, row.zeroTo - row.zeroFrom, row.zeroTo - row.zeroFrom, '\0');
        EXPECT_EQ(std::memcmp(base, expected.data(), expected.size()), 0);
    }
}

} // namespace
