#include "main/window_root.hpp"

#include <utility>

#include <fmt/format.h>

#include "main/app.hpp"
#include "runtime/async.hpp"
#include "screens/welcome/welcome.hpp"
#include "screens/workspace/workspace.hpp"
#include "ui/embedded.hpp"

namespace corvane {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

std::string stylesheet_script(std::string_view sheet) {
    std::string text(sheet);
    // The sheet travels inside a template literal; only what would end it or
    // start a placeholder is escaped.
    replace_all(text, "`", "\\`");
    replace_all(text, "${", "\\${");
    std::string script =
        "if(!document.getElementById('cv-css')){var s=document.createElement('style');s.id='cv-css';s.textContent=`";
    script += text;
    script += "`;document.head.appendChild(s);}";
    return script;
}

std::string body_class_script(bool light) {
    return fmt::format("document.body.className = '{}';", light ? "light" : "");
}

WindowRoot::WindowRoot() {
    // Both go into every fresh document too: a page loaded again after its web
    // process died starts without them.
    effect([this] { window().eval_in_every_page("stylesheet", stylesheet_script(ui::embedded::style_css())); });
    effect([this] { window().eval_in_every_page("body-class", body_class_script(light.get())); });
    spawn(poll_palette());
}

runtime::Task<void> WindowRoot::poll_palette() {
    for (;;) {
        co_await runtime::sleep(props().palette_poll_ms);
        if (theme_pinned.peek()) continue;
        auto query = [] { return ui::desktop_is_light(); };
        bool is_light = co_await runtime::run_blocking(query);
        // A theme button pressed while the desktop was being asked wins.
        if (theme_pinned.peek()) continue;
        if (is_light != light.peek()) light.set(is_light);
    }
}

void WindowRoot::change_workspace() {
    window().set_title(kAppTitle);
    folder.set(std::nullopt);
}

ui::Element WindowRoot::render() {
    if (const auto& f = folder.get()) {
        screens::workspace::WorkspaceProps p;
        p.workspace = *f;
        p.settings = settings;
        p.light = light;
        p.theme_pinned = theme_pinned;
        p.on_change_workspace = [this] { change_workspace(); };
        p.on_open_window = [](std::string path) { open_in_new_window(std::move(path)); };
        return ui::child<screens::workspace::Workspace>(std::move(p));
    }
    screens::welcome::WelcomeProps p;
    p.settings = settings;
    p.light = light;
    p.theme_pinned = theme_pinned;
    p.on_open_window = [](std::string path) { open_in_new_window(std::move(path)); };
    return ui::child<screens::welcome::Welcome>(std::move(p));
}

}  // namespace corvane
