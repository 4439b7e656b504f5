/*
 * Drives the coroutine roots declared in task.hpp. spawn() wraps a task in a self-destroying
 * RootFrame, records its shared RootState in the scope and resumes it at once. Each later
 * resumption goes through resume(), which marks the root as running and counts nested resumptions,
 * so a cancel that arrives mid-run is put off until the outermost one returns. block_on() runs the
 * default main context until a wrapper task sets a flag or the deadline passes.
 */
#include "runtime/task.hpp"

#include <algorithm>

namespace runtime {
namespace internal {

namespace {

// The frame at the bottom of every spawned chain. It finishes by destroying
// itself, so a finished task holds no memory.
struct RootFrame {
    struct promise_type : PromiseBase {
        RootFrame get_return_object() { return RootFrame{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Final {
                bool await_ready() const noexcept { return false; }
                // frame is cleared before the destroy, so a later cancel() or destroy_frame() has
                // nothing left to destroy.
                void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    RootState* r = h.promise().root;
                    r->frame = nullptr;
                    r->done = true;
                    h.destroy();
                    if (r->scope) r->scope->forget(r);
                }
                void await_resume() const noexcept {}
            };
            return Final{};
        }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> h;
};

// initial_suspend keeps this frame suspended, so spawn() can set the promise's root before the
// first resumption.
RootFrame run_root(Task<void> task) { co_await std::move(task); }

RootState* g_running = nullptr;

// Sets the running root for one resumption; resumptions nest (a spawn
// inside a running chain resumes the new root at once).
class Running {
public:
    explicit Running(RootState* r) : saved_(std::exchange(g_running, r)) {}
    ~Running() { g_running = saved_; }
    Running(const Running&) = delete;

private:
    RootState* saved_;
};

}  // namespace

RootState* running_root() { return g_running; }

void RootState::destroy_frame() {
    if (!frame) return;
    auto f = std::exchange(frame, nullptr);
    f.destroy();
}

void RootState::cancel() {
    if (done || cancelled) return;
    cancelled = true;
    // A frame that is running cannot be destroyed under itself, so the destroy is left to
    // resume(), which does it once the count falls to zero.
    if (executing > 0) {
        destroy_pending = true;
        return;
    }
    auto keep = shared_from_this();
    destroy_frame();
    done = true;
}

void resume(std::coroutine_handle<> h, const std::shared_ptr<RootState>& root) {
    if (!root) {
        h.resume();
        return;
    }
    // A cancelled root's frames are already gone, unless the destroy is waiting on a resumption
    // that is still on the stack.
    if (root->cancelled && !root->destroy_pending) return;
    auto keep = root;
    ++keep->executing;
    {
        Running running(keep.get());
        h.resume();
    }
    --keep->executing;
    if (keep->executing == 0 && keep->destroy_pending) {
        keep->destroy_pending = false;
        keep->destroy_frame();
        keep->done = true;
        if (keep->scope) keep->scope->forget(keep.get());
    }
}

void iterate_until(const bool& flag, unsigned timeout_ms, bool& timed_out) {
    GMainContext* ctx = g_main_context_default();
    // Example: timeout_ms 250 puts the deadline 250 000 µs after now. A timeout_ms of 0 leaves the
    // deadline at 0, which the loop reads as no limit.
    gint64 deadline = timeout_ms ? g_get_monotonic_time() + gint64(timeout_ms) * 1000 : 0;
    guint wake = 0;
    if (timeout_ms) {
        // Wakes the blocking iteration at the deadline.
        wake = g_timeout_add(
            timeout_ms, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    }
    while (!flag) {
        if (deadline && g_get_monotonic_time() >= deadline) {
            timed_out = true;
            wake = 0;  // already fired
            break;
        }
        g_main_context_iteration(ctx, TRUE);
    }
    if (wake && !timed_out) g_source_remove(wake);
}

}  // namespace internal

void TaskHandle::cancel() {
    if (auto r = root_.lock()) {
        r->cancel();
        // Only a cancel that took effect at once (done is set) leaves the scope here; a deferred
        // one leaves it from resume().
        if (r->done && r->scope) r->scope->forget(r.get());
    }
}

bool TaskHandle::done() const {
    auto r = root_.lock();
    return !r || r->done;
}

TaskScope::~TaskScope() { cancel_all(); }

TaskHandle TaskScope::spawn(Task<void> task) {
    auto root = std::make_shared<internal::RootState>();
    root->scope = this;
    if (internal::RootState* from = internal::running_root()) {
        root->background = from->background;
        root->background_order = from->background_order;
    }
    auto frame = internal::run_root(std::move(task));
    frame.h.promise().root = root.get();
    root->frame = frame.h;
    roots_.push_back(root);
    internal::resume(frame.h, root);
    return TaskHandle(root);
}

void TaskScope::cancel_all() {
    // roots_ is emptied first, so that forget() calls made during a cancel find nothing to erase.
    // Each root's scope pointer is also cleared so that it no longer reaches back into this scope.
    auto roots = std::move(roots_);
    roots_.clear();
    for (auto& r : roots) {
        r->scope = nullptr;
        r->cancel();
    }
}

void TaskScope::forget(internal::RootState* r) {
    r->scope = nullptr;
    auto it = std::find_if(roots_.begin(), roots_.end(), [r](auto& p) { return p.get() == r; });
    if (it != roots_.end()) roots_.erase(it);
}

bool block_on(Task<void> task, unsigned timeout_ms) {
    bool finished = false;
    // f refers to block_on's local. The scope is cancelled before that local goes out of scope, so
    // the frame never writes to it afterwards.
    auto wrapper = [](Task<void> t, bool& f) -> Task<void> {
        co_await std::move(t);
        f = true;
    };
    TaskScope scope;
    scope.spawn(wrapper(std::move(task), finished));
    bool timed_out = false;
    internal::iterate_until(finished, timeout_ms, timed_out);
    // On time-out the chain is cancelled here, while finished still exists.
    if (!finished) scope.cancel_all();
    return finished;
}

void drain_main_context() {
    GMainContext* ctx = g_main_context_default();
    while (g_main_context_iteration(ctx, FALSE)) {}
}

}  // namespace runtime
