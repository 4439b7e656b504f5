#pragma once
// The workspace screen for the UI benchmarks: mounted headless on a folder,
// its first refresh done and its state reachable; or in the program's own
// window, started as the program starts it.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "main/app.hpp"
#include "main/window_root.hpp"
#include "runtime/async.hpp"
#include "screens/workspace/workspace.hpp"
#include "services/clients/env.hpp"
#include "ui/testing.hpp"
#include "ui/web_host.hpp"

namespace bench {

class WorkspaceScreen : public corvane::screens::workspace::Workspace {
public:
    static inline WorkspaceScreen* last = nullptr;
    WorkspaceScreen() { last = this; }
};

// Starts a program of the benchmark's own (argv[0] first), its errors to the
// null device and its output to the returned stream; null when it cannot
// start. The caller reaps `pid`.
inline FILE* start_reading(const std::vector<std::string>& args, GPid& pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                  &pid, nullptr, &fd, nullptr, &error)) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), error->message);
        g_error_free(error);
        return nullptr;
    }
    return fdopen(fd, "r");
}

inline bool refresh_done(ui::testing::Harness& h) {
    auto b = h.first(".sidebar-actions button");
    return b && !b.has_class("spinning");
}

// The screen on `folder`, once its first refresh is done; null when it is not.
inline WorkspaceScreen* mount_workspace(ui::testing::Harness& h, const std::string& folder) {
    corvane::screens::workspace::WorkspaceProps props;
    props.workspace = folder;
    props.settings = ui::Signal<services::store::LlmConfig>(services::store::LlmConfig{});
    props.light = ui::Signal<bool>(false);
    props.theme_pinned = ui::Signal<bool>(false);
    h.mount(ui::child<WorkspaceScreen>(props));
    if (!h.run_until([&] { return refresh_done(h); }, 120000)) {
        std::fprintf(stderr, "the first refresh did not finish\n");
        return nullptr;
    }
    return WorkspaceScreen::last;
}

// A script for the page that is true once the refresh button has stopped
// spinning with the folder's rows listed, none of those in the document still
// unprobed ("…"): the first refresh starts only after the rows have painted.
// The document holds the rows in sight only, so at most the first ten of a
// folder of `rows` are counted.
inline std::string refreshed_script(std::size_t rows) {
    return "(function(){var b=document.querySelector('.sidebar-actions button');"
           "return !!b && !b.classList.contains('spinning') && !document.querySelector('.sidebar-row .sidebar-clean')"
           " && document.querySelectorAll('.sidebar-row').length >= " +
           std::to_string(std::min<std::size_t>(rows, 10)) + ";})()";
}

// Waits in the program's window until its first refresh is in: the refresh
// button stops spinning twice in a row, so a state before the refresh began
// is not taken for its end.
inline runtime::Task<void> wait_refreshed(std::size_t rows, unsigned poll_ms = 200) {
    const std::string done = refreshed_script(rows);
    int seen = 0;
    for (;;) {
        co_await runtime::sleep(poll_ms);
        ui::Window* w = ui::current_window();
        if (!w || !ui::web::page_ready(*w)) continue;
        auto r = co_await ui::web::evaluate(*w, done);
        seen = r && *r == "true" ? seen + 1 : 0;
        if (seen == 2) co_return;
    }
}

// Runs the program's window on `folder` as the program starts it, with
// `root` around the window root (ui::child<corvane::WindowRoot> when none).
inline int run_program_window(ui::Element root) {
    runtime::hold_environment();
    services::env::adopt_login_in_background([] { runtime::release_environment(); });
    return ui::launch(corvane::window_config("bench"), std::move(root), {});
}

inline ui::Element program_root(const std::string& folder) {
    corvane::WindowRootProps props;
    props.folder = folder;
    return ui::child<corvane::WindowRoot>(std::move(props));
}

struct ScriptedRootProps {
    std::string folder;
    std::string script;  // run in every page the window loads
    bool operator==(const ScriptedRootProps&) const = default;
};

// The program's window root on `folder`, with the benchmark's script in its pages.
class ScriptedRoot : public ui::ComponentOf<ScriptedRootProps> {
public:
    ScriptedRoot() {
        effect([this] { window().eval_in_every_page("bench", props().script); });
    }
    ui::Element render() override { return program_root(props().folder); }
};

}  // namespace bench
