#pragma once
// Branch housekeeping of the workspace: the branches panel (opening it,
// listing, deleting a branch, pushing one and opening its pull request) and
// the per-repository base branch with its dialog. The state is the
// workspace's own cells; the tasks belong to the screen.
#include <optional>
#include <string>
#include <vector>

#include "components/branches_panel.hpp"
#include "screens/workspace/forge_map.hpp"
#include "runtime/task.hpp"
#include "services/clients/forge.hpp"
#include "services/model/store.hpp"
#include "services/model/store_discovery.hpp"
#include "ui/ui.hpp"

namespace corvane::screens::workspace {

// Handles to the workspace cells the branch actions use (shared cells, not copies).
struct BranchCells {
    ui::Signal<std::vector<services::store::Repo>> repos;
    ui::Signal<std::optional<std::string>> branches_repo;
    ui::Signal<components::branches_panel::SharedBranchRows> branch_list;
    ui::Signal<services::store::RepoBases> repo_bases;
    ui::Signal<std::optional<std::string>> branch_message;
    ui::Signal<std::optional<std::string>> branch_busy;
    ui::Signal<std::optional<std::string>> base_dialog_repo;
    ui::Signal<std::string> base_text;
};

struct WorkspaceState;
// The handles of the screen's own cells.
BranchCells branch_cells(const WorkspaceState& s);

// The configured base when one is given, else the branch the remote suggests.
runtime::Task<std::string> resolved_base(std::string dir, std::optional<std::string> configured);

// The stored base of a repository, if any.
std::optional<std::string> configured_base(const services::store::RepoBases& bases, const std::string& path);

// What one repository's branch actions act on: fixed when they are made.
struct BranchTarget {
    std::string path;
    std::optional<std::string> base;  // configured
    services::forge::Forge forge;
};

// A small value (cell handles and the screen's task scope): make one per
// render if that suits; its handlers and tasks keep copies of it.
class BranchActions {
public:
    BranchActions(BranchCells cells, runtime::TaskScope& tasks) : c_(std::move(cells)), tasks_(&tasks) {}

    // "Branches": opens the panel for the repository and lists afresh.
    void open_panel(const std::string& path, services::forge::Forge forge);
    void close_panel();
    void relist(const BranchTarget& t);
    // The panel's delete: a merged row's forced delete first checks that the
    // branch holds nothing its merged pull request did not.
    void delete_branch(const BranchTarget& t, std::string name, bool force);
    void create_pr(const BranchTarget& t, std::string name);

    // The base-branch dialog.
    void open_base_dialog(const std::string& path);
    void input_base(std::string text);
    void save_base();
    void clear_base();
    void close_base_dialog();

    // The overlays, while open (nothing otherwise). `forges` is the
    // workspace's forge per probed repository.
    ui::Element branches_overlay(const ForgeMap& forges);
    ui::Element base_dialog();
    // "Base: {}" or "Base: auto" for the repository.
    std::string base_button_text(const std::string& path) const;

private:
    static runtime::Task<void> list_task(BranchActions self, BranchTarget t);
    static runtime::Task<void> delete_task(BranchActions self, BranchTarget t, std::string name, bool force);
    static runtime::Task<void> create_pr_task(BranchActions self, BranchTarget t, std::string name);
    // A result of `path` shows while the panel is closed or shows that repository.
    bool panel_accepts(const std::string& path) const;

    BranchCells c_;
    runtime::TaskScope* tasks_;
};

}  // namespace corvane::screens::workspace
