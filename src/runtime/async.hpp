#pragma once
// Awaitables on the main context: timers, the blocking pool, one-shot completions.
#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/task.hpp"

namespace runtime {

namespace internal {

// A suspended awaiter waiting for one event on the main context.
struct Waiter {
    std::coroutine_handle<> h;
    std::shared_ptr<RootState> root;
    template <class P>
    void arm(std::coroutine_handle<P> caller) {
        h = caller;
        root = root_of(caller);
    }
    void fire() {
        auto hh = std::exchange(h, nullptr);
        auto rr = std::move(root);
        if (hh) resume(hh, rr);
    }
};

// Held while the environment is held (see hold_environment).
void submit_to_pool(std::function<void()> job);
// Runs `fn` on the main context at the given source priority.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);
// Runs `job` now, or on release_environment when the environment is held.
void after_environment(std::function<void()> job);

}  // namespace internal

// Start-up adopts the login shell's environment while the window is being
// made. Until then nothing that reads or hands on the environment may run:
// no child is started, no blocking-pool job runs (they read it on other
// threads while it is being changed), no model key is read. Main context only.
void hold_environment();
// Runs the held work, in the order it came.
void release_environment();
bool environment_held();

// Gives the heap's free pages back to the system once the main context has
// nothing else to do (coalesced: one pass however often it is asked). After
// a burst such as a refresh, the freed output and child bookkeeping lie
// between long-lived allocations, where the allocator would keep them.
void release_free_memory_when_idle();

class SleepAwaiter {
public:
    explicit SleepAwaiter(unsigned ms) : ms_(ms) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    ~SleepAwaiter() {
        if (source_) g_source_remove(source_);
    }
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        waiter_.arm(h);
        source_ = g_timeout_add(ms_, &SleepAwaiter::fired, this);
    }
    void await_resume() const noexcept {}

private:
    static gboolean fired(gpointer self) {
        auto* s = static_cast<SleepAwaiter*>(self);
        s->source_ = 0;
        s->waiter_.fire();
        return G_SOURCE_REMOVE;
    }
    unsigned ms_;
    guint source_ = 0;
    internal::Waiter waiter_;
};

// Resumes after `ms` milliseconds on the main context.
inline SleepAwaiter sleep(unsigned ms) { return SleepAwaiter(ms); }

// A value delivered once, from main-context code, to one awaiter. The
// producer may outlive the awaiter: a late set() is then dropped.
template <class T>
class Completion {
    struct State {
        std::optional<T> value;
        internal::Waiter* waiter = nullptr;
    };

public:
    Completion() : s_(std::make_shared<State>()) {}

    void set(T v) const {
        if (s_->value) return;
        s_->value.emplace(std::move(v));
        if (auto* w = std::exchange(s_->waiter, nullptr)) w->fire();
    }
    bool has_value() const { return s_->value.has_value(); }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Awaiter(const Awaiter&) = delete;
        ~Awaiter() {
            if (s_->waiter == &w_) s_->waiter = nullptr;
        }
        bool await_ready() const noexcept { return s_->value.has_value(); }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) {
            w_.arm(h);
            s_->waiter = &w_;
        }
        T await_resume() { return std::move(*s_->value); }

    private:
        std::shared_ptr<State> s_;
        internal::Waiter w_;
    };
    Awaiter wait() const { return Awaiter(s_); }

private:
    std::shared_ptr<State> s_;
};

// Resumes at once, or when the held environment is released.
inline Task<void> environment_settled() {
    if (!environment_held()) co_return;
    Completion<bool> done;
    internal::after_environment([done] { done.set(true); });
    co_await done.wait();
}

// Runs `fn` on the blocking pool; the result comes back on the main context.
// A caller that stops waiting leaves the job to finish; its result is dropped.
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(F fn) {
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    Completion<Slot> done;
    internal::submit_to_pool([fn = std::move(fn), done]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            internal::post_to_main([done] { done.set(true); });
        } else {
            auto result = std::make_shared<R>(fn());
            internal::post_to_main([done, result] { done.set(std::move(*result)); });
        }
    });
    if constexpr (std::is_void_v<R>) {
        co_await done.wait();
    } else {
        co_return co_await done.wait();
    }
}

}  // namespace runtime
