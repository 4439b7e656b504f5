/*
 * Tests the coroutine runtime: Task chains joined by co_await, TaskScope ownership and
 * cancellation of spawned frames, run_blocking running work on another thread and resuming on the
 * main one, a Completion set after its waiter is gone, and block_on's timeout. Each test either
 * drives one task to its result with support::run_task, or spawns into a TaskScope and then lets
 * time pass with support::wait_until so that sleeps, timers and jobs get a chance to fire. The
 * cancellation tests hold that a frame dropped by its scope or handle is never resumed afterwards.
 */
#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "support/support.hpp"

using runtime::Task;

namespace {

// Suspends for ms milliseconds before producing the sum, so awaiting it only finishes while
// run_task or wait_until gives the loop time.
Task<int> add_later(int a, int b, unsigned ms) {
    co_await runtime::sleep(ms);
    co_return a + b;
}

// The second call needs the first result, so the two awaits must finish in order: 1 + 2 = 3, then
// 3 + 10 = 13.
Task<int> nested() {
    int x = co_await add_later(1, 2, 1);
    int y = co_await add_later(x, 10, 1);
    co_return y;
}

TEST(Task, NestedAwaitsCompleteInOrder) { EXPECT_EQ(support::run_task(nested()), 13); }

TEST(Task, ReadyTaskCompletesWithoutTheLoop) {
    // Nothing may go through the main context: a chain of tasks that never
    // suspends is finished when spawn() returns, and the loop is not run.
    auto inner = []() -> Task<std::string> { co_return "now"; };
    // Takes the factory rather than a task so each co_await gets a fresh, already finished Task.
    auto outer = [](auto make, std::string& out) -> Task<void> {
        std::string a = co_await make();
        std::string b = co_await make();
        out = a + b;
    };
    std::string got;
    runtime::TaskScope scope;
    // spawn is expected to start the task at once and run it until its first suspension; here
    // there is none.
    auto handle = scope.spawn(outer(inner, got));
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(got, "nownow");
    // A finished task no longer counts toward live().
    EXPECT_EQ(scope.live(), 0u);
}

TEST(TaskScope, DestroyingTheScopeCancelsAndUnhooksTimers) {
    int reached = 0;
    {
        runtime::TaskScope scope;
        // The lambda coroutine is called on the spot, with reached bound by reference; spawn
        // starts it, so r is 1 before spawn returns.
        scope.spawn([](int& r) -> Task<void> {
            r = 1;
            co_await runtime::sleep(20);
            r = 2;
        }(reached));
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(scope.live(), 1u);
    }
    // The timer would have fired by now; the frame is gone and nothing resumes.
    support::wait_until([] { return false; }, 80);
    EXPECT_EQ(reached, 1);
}

TEST(TaskScope, FinishedTasksLeaveTheScope) {
    runtime::TaskScope scope;
    bool done = false;
    scope.spawn([](bool& d) -> Task<void> {
        co_await runtime::sleep(1);
        d = true;
    }(done));
    // wait_until reports whether the predicate came true within its default timeout.
    EXPECT_TRUE(support::wait_until([&] { return done; }));
    EXPECT_EQ(scope.live(), 0u);
}

TEST(TaskScope, HandleCancelsOneTask) {
    runtime::TaskScope scope;
    int a = 0, b = 0;
    auto body = [](int& v) -> Task<void> {
        co_await runtime::sleep(10);
        v = 1;
    };
    auto ha = scope.spawn(body(a));
    scope.spawn(body(b));
    // Cancelling through a handle touches only that task; the second one still sleeps its 10 ms
    // and sets b.
    ha.cancel();
    EXPECT_TRUE(ha.done());
    EXPECT_TRUE(support::wait_until([&] { return b == 1; }));
    EXPECT_EQ(a, 0);
}

TEST(TaskScope, CancelFromInsideTheRunningTaskIsDeferred) {
    auto scope = std::make_unique<runtime::TaskScope>();
    bool after = false;
    scope->spawn([](std::unique_ptr<runtime::TaskScope>& s, bool& a) -> Task<void> {
        co_await runtime::sleep(1);
        s->cancel_all();  // the frame must survive until this resumption ends
        a = true;
        co_await runtime::sleep(1);
        a = false;  // never reached
    }(scope, after));
    // after is true, so the resumption that called cancel_all ran on to its end, and the frame was
    // dropped before the second sleep ended.
    support::wait_until([] { return false; }, 50);
    EXPECT_TRUE(after);
}

TEST(RunBlocking, ResultComesBackOnTheMainThread) {
    auto main_thread = g_thread_self();
    auto t = [](GThread* m) -> Task<bool> {
        GThread* worker = co_await runtime::run_blocking([] { return g_thread_self(); });
        // True only if the job ran off the main thread and the coroutine then continued on the
        // main thread.
        co_return worker != m&& g_thread_self() == m;
    };
    EXPECT_TRUE(support::run_task(t(main_thread)));
}

TEST(RunBlocking, AbandonedJobDropsItsResult) {
    std::atomic<bool> finished{false};
    {
        runtime::TaskScope scope;
        scope.spawn([](std::atomic<bool>& f) -> Task<void> {
            co_await runtime::run_blocking([&f] {
                // The job sleeps 20 ms, which outlives the scope that awaited it.
                g_usleep(20000);
                f = true;
                return 1;
            });
            ADD_FAILURE() << "resumed after cancel";
        }(finished));
    }
    // First wait up to 2 s for the job to finish, then 30 ms more for a result delivery that must
    // not resume the dropped frame.
    support::wait_until([&] { return finished.load(); }, 2000);
    support::wait_until([] { return false; }, 30);
    EXPECT_TRUE(finished);
}

TEST(Completion, LateSetAfterAwaiterGoneIsDropped) {
    runtime::Completion<int> c;
    {
        runtime::TaskScope scope;
        // The coroutine takes its own copy of c, so c outlives the scope.
        scope.spawn([](runtime::Completion<int> c) -> Task<void> {
            co_await c.wait();
            ADD_FAILURE() << "resumed after cancel";
        }(c));
    }
    // Setting the value after the waiting frame is gone stores it without resuming anything.
    c.set(4);
    EXPECT_TRUE(c.has_value());
}

TEST(BlockOn, TimesOut) {
    // A 5000 ms task against a 50 ms limit yields an empty result.
    auto r = runtime::block_on(add_later(1, 1, 5000), 50);
    EXPECT_FALSE(r.has_value());
}

}  // namespace
