#pragma once
// Coroutines on the GLib main context.
//
// Task<T> is lazy: it starts when awaited and resumes its awaiter when it ends.
// Every chain of tasks hangs off a root started by spawn() (owned by a
// TaskScope) or by block_on(). Cancelling a root destroys its suspended frames
// from the top down; each awaiter's destructor unhooks its GLib source or
// callback, so nothing ever resumes into a dead frame.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

class TaskScope;

namespace internal {

struct RootState : std::enable_shared_from_this<RootState> {
    std::coroutine_handle<> frame;  // the root wrapper's frame; null once finished
    TaskScope* scope = nullptr;
    int executing = 0;
    bool cancelled = false;
    bool destroy_pending = false;
    bool done = false;
    // Children started on this chain run below the window's CPU priority
    // (runtime::in_background); a root spawned while this one runs inherits it.
    bool background = false;
    // When this chain first ran in the background, in order (0: never): the
    // waiting children of earlier chains start first.
    unsigned long long background_order = 0;

    void cancel();
    void destroy_frame();
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    RootState* root = nullptr;
};

// Resumes a suspended coroutine of the given root, honouring a cancel that
// arrives while it runs.
void resume(std::coroutine_handle<> h, const std::shared_ptr<RootState>& root);
// The root whose chain is running now, if any.
RootState* running_root();

template <class P>
std::shared_ptr<RootState> root_of(std::coroutine_handle<P> h) {
    RootState* r = h.promise().root;
    return r ? r->shared_from_this() : nullptr;
}

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto c = h.promise().continuation;
        return c ? c : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

}  // namespace internal

template <class T = void>
class [[nodiscard]] Task;

namespace internal {

template <class T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { std::terminate(); }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
};

}  // namespace internal

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = internal::TaskPromise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(handle_type h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return !h_ || h_.done(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
        h_.promise().continuation = caller;
        h_.promise().root = caller.promise().root;
        return h_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
    }

    bool valid() const { return static_cast<bool>(h_); }

private:
    handle_type h_;
};

namespace internal {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace internal

// A spawned task, for cancelling it alone or asking whether it ended.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::weak_ptr<internal::RootState> r) : root_(std::move(r)) {}
    void cancel();
    bool done() const;

private:
    std::weak_ptr<internal::RootState> root_;
};

// Owns detached tasks; destroying it cancels every task still alive.
class TaskScope {
public:
    TaskScope() = default;
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope();

    // Starts the task now; it runs until its first suspension before this returns.
    TaskHandle spawn(Task<void> task);
    void cancel_all();
    std::size_t live() const { return roots_.size(); }

    // Internal: a finished or cancelled root leaves the scope.
    void forget(internal::RootState* r);

private:
    std::vector<std::shared_ptr<internal::RootState>> roots_;
};

inline TaskHandle spawn(TaskScope& scope, Task<void> task) { return scope.spawn(std::move(task)); }

// Runs the default main context until the task ends or `timeout_ms` passes
// (0: no limit). Returns nothing on time-out; the task is then cancelled.
template <class T>
std::optional<T> block_on(Task<T> task, unsigned timeout_ms = 0);
bool block_on(Task<void> task, unsigned timeout_ms = 0);

// Runs pending main-context work until nothing is ready.
void drain_main_context();

}  // namespace runtime

#include "runtime/task_impl.hpp"
