#pragma once
// The workspace screen mounted headless on a folder, for the UI benchmarks:
// mounted, its first refresh done, and its state reachable.
#include <cstdio>
#include <string>

#include "screens/workspace/workspace.hpp"
#include "ui/testing.hpp"

namespace bench {

class WorkspaceScreen : public corvane::screens::workspace::Workspace {
public:
    static inline WorkspaceScreen* last = nullptr;
    WorkspaceScreen() { last = this; }
};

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

}  // namespace bench
