#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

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
