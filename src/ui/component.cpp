// Components and windows: a component's host, the window running code now
// and the last active one.
#include <cstdlib>

#include "base/log.hpp"
#include "ui/internal.hpp"

namespace ui {

namespace internal {

namespace {

// The window whose code runs on this thread now; each CurrentWindow scope saves the previous value
// and restores it, so nested scopes unwind to the outer window.
thread_local Window* g_current = nullptr;
// The most recently constructed window, shared across threads; current_window falls back to it
// when no scope is active.
Window* g_last = nullptr;

}  // namespace

const void* host_props(const Host* h) { return h->spec->props(); }

CurrentWindow::CurrentWindow(Window* w) : prev_(g_current) { g_current = w; }
CurrentWindow::~CurrentWindow() { g_current = prev_; }
void set_last_active(Window* w) { g_last = w; }
void window_gone(Window* w) {
    // Both pointers are cleared so current_window cannot hand out this window once it is
    // destroyed.
    if (g_last == w) g_last = nullptr;
    if (g_current == w) g_current = nullptr;
}

Host::~Host() {
    *alive = false;
    // Marked dead before anything else is torn down, together with alive, so queued effects and
    // effect observers skip this host during and after destruction.
    render_obs->dead = true;
    tasks.cancel_all();
    {
        // The component is destroyed with its window current, so code its destructor runs finds
        // that window through current_window.
        CurrentWindow cw(&renderer->window());
        comp.reset();
    }
    effects.clear();
    renderer->forget_host(this);
}

void Host::mark_dirty() { renderer->mark_dirty(this); }

}  // namespace internal

Component::Component() : host_(internal::constructing_host()) {
    // A null host means the component was not built by the renderer; the process aborts rather
    // than run a component with no host.
    if (!host_) {
        base::log::critical("ui: a component can only be created by the renderer (ui::child<C>)");
        std::abort();
    }
}
Component::~Component() = default;
Window& Component::window() const { return host_->renderer->window(); }
runtime::TaskScope& Component::tasks() { return host_->tasks; }
runtime::TaskHandle Component::spawn(runtime::Task<void> task) {
    internal::CurrentWindow cw(&window());
    return host_->tasks.spawn(std::move(task));
}
void Component::effect(std::function<void()> fn) { host_->renderer->register_effect(host_, std::move(fn)); }
void Component::invalidate() { host_->mark_dirty(); }

Window::Window() : renderer_(std::make_unique<internal::Renderer>(*this)) { internal::set_last_active(this); }
Window::~Window() {
    renderer_.reset();
    internal::window_gone(this);
}

// Prefers the window running code on this thread, else the last constructed one, else null.
Window* current_window() { return internal::g_current ? internal::g_current : internal::g_last; }

}  // namespace ui
