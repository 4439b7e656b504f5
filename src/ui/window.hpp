#pragma once
// The per-window context: opening further windows, the title, script
// evaluation in the page, and whether the window is in front.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "ui/element.hpp"

namespace ui {

struct WindowConfig {
    std::string title;
    int width = 1240;  // logical pixels
    int height = 820;
    std::string data_dir;  // the web view's own data folder (the first window's serves the process)
};

namespace internal {
class Renderer;
}

class Window {
public:
    virtual ~Window();

    // Opens a further window (same kind as this one) whose root is `root`,
    // e.g. ui::child<WindowRoot>(props). The window lives until it is closed.
    virtual Window& open_window(Element root, WindowConfig config) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual std::string title() const = 0;
    // Runs a script in the page without waiting for it (queued until the page is ready).
    virtual void eval(const std::string& script) = 0;
    // Runs a script now, as eval, and again in every fresh document the page
    // gets later (it is loaded again when its web process dies). One script
    // per slot: a later call with the same slot replaces the earlier script.
    void eval_in_every_page(const std::string& slot, const std::string& script) {
        auto it =
            std::find_if(page_scripts_.begin(), page_scripts_.end(), [&](const auto& s) { return s.first == slot; });
        if (it == page_scripts_.end())
            page_scripts_.emplace_back(slot, script);
        else
            it->second = script;
        eval(script);
    }
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_focused() const = 0;
    // Visible, not minimised and focused.
    bool is_foreground() const { return is_visible() && !is_minimized() && is_focused(); }

    internal::Renderer& renderer() { return *renderer_; }

    // Runs `fn` on the main loop once the page has painted its first frame
    // (soon, when it has). A window without a page counts its first patch.
    void after_first_paint(std::function<void()> fn) {
        if (painted_)
            runtime::internal::post_to_main(std::move(fn));
        else
            after_paint_.push_back(std::move(fn));
    }

protected:
    // The hosts: the first frame is on the screen.
    void first_painted() {
        if (painted_) return;
        painted_ = true;
        for (auto& fn : std::exchange(after_paint_, {})) runtime::internal::post_to_main(std::move(fn));
    }

    Window();
    std::unique_ptr<internal::Renderer> renderer_;
    // The scripts of eval_in_every_page, by slot, in the order slots were first used.
    std::vector<std::pair<std::string, std::string>> page_scripts_;

private:
    bool painted_ = false;
    std::vector<std::function<void()>> after_paint_;
};

// The window whose render, effect or event handler is running; outside of
// those, the window that last handled an event (or the last one opened).
// Null before any window exists.
Window* current_window();

struct LaunchOptions {
    bool automation = false;                                // allow WebKitWebDriver to drive the windows
    static LaunchOptions from_args(int argc, char** argv);  // "--automation"
};

// Opens the first window with `root` and runs the event loop until the last
// window closes. Returns the process exit code.
int launch(WindowConfig config, Element root, LaunchOptions options = {});

}  // namespace ui
