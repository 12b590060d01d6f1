// The hold of the ending signals when its watchdog thread cannot be started: the signals were
// blocked first, so without the restore the service could no longer be ended by SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include <pthread.h>

#include "endingsignalsheld.h"

namespace {

sigset_t currentMask()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

} // namespace

TEST(EndingSignalsHeld, AWatchdogThatCannotStartLeavesTheMaskAsItWasAndTheErrorGoesOn)
{
    const struct {
        const char *what;
        std::initializer_list<int> blockedBefore;
    } rows[] = {
        {"none blocked before", {}},
        {"SIGHUP blocked before", {SIGHUP}},
        {"another signal blocked before", {SIGUSR1}},
    };
    ASSERT_EQ(::setenv("TOLVANE_TEST_FAIL_WATCHDOG_START", "1", 1), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        sigset_t before;
        sigemptyset(&before);
        for (const int signal : row.blockedBefore)
            sigaddset(&before, signal);
        sigset_t saved;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &saved), 0);
        bool thrown = false;
        try {
            const EndingSignalsHeld held;
        } catch (const std::system_error &) {
            thrown = true;
        }
        const sigset_t after = currentMask();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        EXPECT_TRUE(thrown) << "the error goes on to the caller";
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
            EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "signal " << signal;
    }
    ::unsetenv("TOLVANE_TEST_FAIL_WATCHDOG_START");
}
