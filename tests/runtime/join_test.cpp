/*
 * Tests runtime::both, which runs two tasks at once and gives back their results as a pair in
 * argument order. The cases cover interleaved sleeps, tasks that finish without ever suspending,
 * and a parent task whose scope is destroyed while it waits on both children.
 */
#include "runtime/join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

using runtime::Task;

namespace {

// Logs a start and an end around the sleep, so the log order shows how the two tasks interleave.
Task<int> step(std::vector<std::string>& log, std::string name, unsigned ms, int value) {
    log.push_back(name + " start");
    co_await runtime::sleep(ms);
    log.push_back(name + " end");
    co_return value;
}

TEST(Both, RunsSideBySideAndKeepsEachResult) {
    std::vector<std::string> log;
    auto r = support::run_task(runtime::both(step(log, "slow", 40, 1), step(log, "fast", 1, 2)));
    EXPECT_EQ(r, std::make_pair(1, 2));
    // The second started before the first ended, and ended first.
    EXPECT_EQ(log, (std::vector<std::string>{"slow start", "fast start", "fast end", "slow end"}));
}

Task<std::string> ready(std::string v) { co_return v; }

TEST(Both, TasksThatNeverSuspend) {
    auto r = support::run_task(runtime::both(ready("a"), ready("b")));
    EXPECT_EQ(r, std::make_pair(std::string("a"), std::string("b")));
}

Task<void> outer(std::vector<std::string>& log) {
    co_await runtime::both(step(log, "a", 20, 1), step(log, "b", 20, 2));
    log.push_back("outer end");
}

TEST(Both, CancellingTheCallerCancelsBoth) {
    std::vector<std::string> log;
    {
        runtime::TaskScope scope;
        scope.spawn(outer(log));
        EXPECT_EQ(log, (std::vector<std::string>{"a start", "b start"}));
    }
    // Runs the loop past both 20 ms sleeps; no "end" entry may appear once the scope has cancelled
    // them.
    support::wait_until([] { return false; }, 60);
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "b start"}));
}

}  // namespace
