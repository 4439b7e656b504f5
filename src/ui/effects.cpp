// Effects: run after the render that registered them, and again when a
// cell they read changes.
#include <exception>

#include "ui/internal.hpp"

namespace ui::internal {

void Renderer::run_effects() {
    // The queue is moved out first, so effects queued while these run, including by themselves, go
    // into a fresh queue for a later pass instead of this loop.
    auto queue = std::move(effect_queue_);
    effect_queue_.clear();
    for (auto& [alive, e] : queue) {
        auto a = alive.lock();
        // Skips effects whose host is gone or being destroyed, since Host's destructor sets the
        // flag to false.
        if (!a || !*a) continue;
        // Cleared before running, so a change made during fn can queue this effect again.
        e->queued = false;
        CurrentWindow cw(&window_);
        // Signals read by fn are recorded on the effect's observer, whose on_change queues the
        // effect again.
        Tracking t(e->obs.get());
        try {
            e->fn();
        } catch (const std::exception& ex) {
            report("effect", &ex);
        } catch (...) {
            report("effect", nullptr);
        }
    }
}

void Renderer::queue_effect(Host* h, Effect* e) {
    // The queued flag keeps at most one entry per effect however many changes arrive, while
    // schedule is called every time.
    if (!e->queued) {
        e->queued = true;
        effect_queue_.emplace_back(h->alive, e);
    }
    schedule();
}

void Renderer::register_effect(Host* h, std::function<void()> fn) {
    auto e = std::make_unique<Effect>();
    Effect* raw = e.get();
    e->fn = std::move(fn);
    e->obs = std::make_shared<Observer>();
    std::weak_ptr<bool> alive = h->alive;
    e->obs->on_change = [this, h, raw, alive] {
        auto a = alive.lock();
        if (a && *a) queue_effect(h, raw);
    };
    h->effects.push_back(std::move(e));
    // The effect is queued here only if the host has already rendered.
    if (h->rendered) queue_effect(h, raw);
}

}  // namespace ui::internal
