// Every input libFuzzer runs passes here before the target sees it (each target is linked with
// --wrap=LLVMFuzzerTestOneInput): a digest of all of them in their order, printed at a normal
// exit, tells whether two runs tried the same inputs. Left out of the coverage
// (coverage-ignorelist.txt), so that libFuzzer sees what it would see without it.
//
// Each input may take 10 s of its own thread's processor time: past that, a timer of that clock
// saves it as slow-<digest of the input> in the working folder and aborts the process. The
// processor time an input takes is the same on an idle or a loaded machine, so the bound holds
// on both, where libFuzzer's -timeout (wall time) has to be patient enough for any load. The
// slowest input's time is printed at the end beside the digest.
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
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The coverage counters and their addresses, as the linker gathers them.
extern "C" std::uint8_t __start___sancov_cntrs[], __stop___sancov_cntrs[];
extern "C" std::uintptr_t __start___sancov_pcs[];

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

constexpr long INPUT_PROCESSOR_SECONDS = 10;

std::uint64_t digest = FNV_OFFSET;
unsigned long long inputs = 0;
long long slowestNanoseconds = 0;

// The input being run, for the timer's handler (it runs on the same thread).
const uint8_t *volatile runningData = nullptr;
volatile size_t runningSize = 0;
timer_t inputTimer;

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
    std::fprintf(stderr, "%s: slowest input %lld ms of processor time (bound %ld s)\n",
                 program_invocation_short_name, slowestNanoseconds / 1000000, INPUT_PROCESSOR_SECONDS);
}

// Only calls safe in a signal handler from here to abort().
void writeText(int fd, const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

void inputTooSlow(int)
{
    const uint8_t *data = runningData;
    const size_t size = runningSize;
    char name[] = "slow-0000000000000000";
    std::uint64_t value = mixed(FNV_OFFSET, data, size);
    for (int i = 20; i >= 5; --i, value >>= 4)
        name[i] = "0123456789abcdef"[value & 0xf];
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < size) {
            const ssize_t written = ::write(fd, data + done, size - done);
            if (written <= 0)
                break;
            done += size_t(written);
        }
        ::close(fd);
    }
    writeText(STDERR_FILENO, "==== an input took more than its processor time bound; saved as ");
    writeText(STDERR_FILENO, name);
    writeText(STDERR_FILENO, "\n");
    ::abort();
}

// A timer of this thread's processor time whose signal comes to this thread.
void createInputTimer()
{
    struct sigaction action = {};
    action.sa_handler = inputTooSlow;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGXCPU, &action, nullptr) != 0) {
        std::perror("sigaction");
        std::abort();
    }
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGXCPU;
    event._sigev_un._tid = ::gettid();
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &inputTimer) != 0) {
        std::perror("timer_create");
        std::abort();
    }
}

void armInputTimer()
{
    struct itimerspec bound = {};
    bound.it_value.tv_sec = INPUT_PROCESSOR_SECONDS;
    timer_settime(inputTimer, 0, &bound, nullptr);
}

// Stops the timer; what it had left tells the input's time.
void disarmInputTimer()
{
    const struct itimerspec stopped = {};
    struct itimerspec left = {};
    timer_settime(inputTimer, 0, &stopped, &left);
    const long long took = INPUT_PROCESSOR_SECONDS * 1000000000ll - left.it_value.tv_sec * 1000000000ll -
                           left.it_value.tv_nsec;
    if (took > slowestNanoseconds)
        slowestNanoseconds = took;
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
    if (inputs++ == 0) {
        std::atexit(printDigest);
        createInputTimer();
    }
    // The length first: inputs that run one after another still count apart.
    for (unsigned shift = 0; shift < 64; shift += 8) {
        const auto byte = static_cast<std::uint8_t>(std::uint64_t(size) >> shift);
        digest = mixed(digest, &byte, 1);
    }
    digest = mixed(digest, data, size);
    runningData = data;
    runningSize = size;
    armInputTimer();
    const int result = __real_LLVMFuzzerTestOneInput(data, size);
    disarmInputTimer();
    if (const char *dumped = std::getenv("TOLVANE_FUZZ_TRACE"))
        trace(dumped, data, size);
    return result;
}
