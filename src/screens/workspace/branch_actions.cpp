/*
 * Drives a workspace's branches panel and base-branch dialog through the shared signals bundled in
 * `BranchCells`. Listing, deleting and opening a pull request each run as a spawned task that owns
 * a copy of `BranchActions` and a `BranchTarget` snapshot taken when the action started. After its
 * awaits, a task writes the list or an error message only while `panel_accepts` its repository, so
 * late work for another repository cannot overwrite the open panel. The base branch comes from the
 * configured per-repository value when one exists, else from the remote's default branch. Delete
 * and pull-request actions always follow the same order: mark the branch busy, clear the message,
 * run, report a failure, clear busy, relist.
 */
#include "screens/workspace/branch_actions.hpp"

#include <fmt/format.h>

#include <utility>

#include "screens/workspace/workspace.hpp"
#include "services/clients/branches.hpp"
#include "services/clients/git.hpp"

namespace corvane::screens::workspace {

namespace branches = services::branches;
namespace bp = components::branches_panel;
using services::forge::Forge;

// Bundles the workspace state's branch-related signals, so `BranchActions` can be copied into
// tasks and handlers.
BranchCells branch_cells(const WorkspaceState& s) {
    return BranchCells{s.repos,          s.branches_repo, s.branch_list,      s.repo_bases,
                       s.branch_message, s.branch_busy,   s.base_dialog_repo, s.base_text};
}

// A configured base is returned without calling git. Otherwise the remote's default branch is
// detected.
runtime::Task<std::string> resolved_base(std::string dir, std::optional<std::string> configured) {
    if (configured) co_return *configured;
    auto detected = co_await services::git::default_remote_branch(std::move(dir));
    co_return detected.branch;
}

// No entry for the path gives nullopt, which means "detect it".
std::optional<std::string> configured_base(const services::store::RepoBases& bases, const std::string& path) {
    auto it = bases.base.find(path);
    if (it == bases.base.end()) return std::nullopt;
    return it->second;
}

// With no panel open, every path is accepted.
bool BranchActions::panel_accepts(const std::string& path) const {
    const auto& open = c_.branches_repo.peek();
    return !open || *open == path;
}

// The list is reset to nullptr and the message cleared before the task starts, so the panel opens
// without the previous repository's rows.
void BranchActions::open_panel(const std::string& path, Forge forge) {
    BranchTarget t{path, configured_base(c_.repo_bases.peek(), path), std::move(forge)};
    c_.branches_repo.set(path);
    c_.branch_list.set(nullptr);
    c_.branch_message.set(std::nullopt);
    tasks_->spawn(list_task(*this, std::move(t)));
}

void BranchActions::close_panel() { c_.branches_repo.set(std::nullopt); }

void BranchActions::relist(const BranchTarget& t) {
    // A late action of another repository must not empty this one's list.
    if (!panel_accepts(t.path)) return;
    c_.branch_list.set(nullptr);
    tasks_->spawn(list_task(*this, t));
}

// `self` and `t` are taken by value, so the task keeps its own copies while it is suspended. The
// check after both awaits drops rows for a repository whose panel has since closed or changed.
runtime::Task<void> BranchActions::list_task(BranchActions self, BranchTarget t) {
    std::string base = co_await resolved_base(t.path, t.base);
    auto rows = co_await branches::list(t.path, std::move(base), t.forge);
    if (!self.panel_accepts(t.path)) co_return;
    self.c_.branch_list.set(std::make_shared<const bp::BranchRows>(std::move(rows)));
}

// `branch_busy` holds the name of the branch being worked on, for the panel to show.
void BranchActions::delete_branch(const BranchTarget& t, std::string name, bool force) {
    c_.branch_busy.set(name);
    tasks_->spawn(delete_task(*this, t, std::move(name), force));
}

runtime::Task<void> BranchActions::delete_task(BranchActions self, BranchTarget t, std::string name, bool force) {
    self.c_.branch_message.set(std::nullopt);
    // The row the click came from: a merged one is deleted on the evidence
    // of its pull request, which must hold everything the branch has.
    std::optional<branches::BranchInfo> row;
    // The clicked row is looked up only when the list loaded without error and belongs to this
    // repository. Otherwise `row` stays empty and the plain delete is used.
    if (const auto& list = self.c_.branch_list.peek(); list && list->ok() && self.panel_accepts(t.path))
        for (const auto& b : list->value())
            if (b.name == name) row = b;

    runtime::Status done = runtime::ok_status();
    // Only a forced delete of a row whose pull request is merged takes the merged path, checked
    // against the pull request's head. Every other case is a plain delete with the given `force`
    // flag.
    if (force && row && row->pr_state == branches::PrState::Merged) {
        std::string base = co_await resolved_base(t.path, t.base);
        done = co_await branches::delete_merged(t.path, std::move(base), name, row->pr_head);
    } else {
        done = co_await branches::delete_branch(t.path, name, force);
    }
    // A failure is reported only to this repository's panel. Busy is cleared and the list reloaded
    // whatever the outcome.
    if (!done && self.panel_accepts(t.path))
        self.c_.branch_message.set(fmt::format("Couldn't delete {}: {}", name, done.error()));
    self.c_.branch_busy.set(std::nullopt);
    self.relist(t);
}

void BranchActions::create_pr(const BranchTarget& t, std::string name) {
    c_.branch_busy.set(name);
    tasks_->spawn(create_pr_task(*this, t, std::move(name)));
}

// Same order as the delete task: clear the message, run, report a failure to this repository's
// panel only, clear busy, relist.
runtime::Task<void> BranchActions::create_pr_task(BranchActions self, BranchTarget t, std::string name) {
    self.c_.branch_message.set(std::nullopt);
    std::string base = co_await resolved_base(t.path, t.base);
    auto made = co_await branches::create_pr(t.path, std::move(base), name, t.forge);
    if (!made && self.panel_accepts(t.path))
        self.c_.branch_message.set(fmt::format("Couldn't open a pull request for {}: {}", name, made.error()));
    self.c_.branch_busy.set(std::nullopt);
    self.relist(t);
}

// The field is pre-filled with the configured base, or left empty when the base is auto-detected.
void BranchActions::open_base_dialog(const std::string& path) {
    c_.base_text.set(configured_base(c_.repo_bases.peek(), path).value_or(std::string()));
    c_.base_dialog_repo.set(path);
}

void BranchActions::input_base(std::string text) { c_.base_text.set(std::move(text)); }

// Stores the text exactly as typed, then saves and closes. It does nothing when no dialog is open.
void BranchActions::save_base() {
    const auto repo = c_.base_dialog_repo.peek();
    if (!repo) return;
    const std::string text = c_.base_text.peek();
    c_.repo_bases.update([&](services::store::RepoBases& b) { b.set(*repo, text); });
    services::store::save_repo_bases(c_.repo_bases.peek());
    c_.base_dialog_repo.set(std::nullopt);
}

// Stores an empty string for the repository, then saves and closes the dialog.
void BranchActions::clear_base() {
    const auto repo = c_.base_dialog_repo.peek();
    if (!repo) return;
    c_.base_text.set(std::string());
    c_.repo_bases.update([&](services::store::RepoBases& b) { b.set(*repo, ""); });
    services::store::save_repo_bases(c_.repo_bases.peek());
    c_.base_dialog_repo.set(std::nullopt);
}

void BranchActions::close_base_dialog() { c_.base_dialog_repo.set(std::nullopt); }

// Uses `get` rather than `peek` on the bases. No entry gives "Base: auto".
std::string BranchActions::base_button_text(const std::string& path) const {
    auto base = configured_base(c_.repo_bases.get(), path);
    return base ? fmt::format("Base: {}", *base) : std::string("Base: auto");
}

// The target is rebuilt on every render from the current configured base and forge. A repository
// missing from `forges` keeps a default-constructed `Forge`. The handlers hold copies of this
// object and of `t`.
ui::Element BranchActions::branches_overlay(const ForgeMap& forges) {
    const auto& open = c_.branches_repo.get();
    if (!open) return ui::none();
    BranchTarget t;
    t.path = *open;
    t.base = configured_base(c_.repo_bases.get(), *open);
    if (const Forge* f = forges.find(*open)) t.forge = *f;

    bp::BranchesPanelProps p;
    p.repo = services::store::repo_name(c_.repos.get(), *open);
    p.branches = c_.branch_list.get();
    p.message = c_.branch_message.get();
    p.busy = c_.branch_busy.get();
    p.on_close = [self = *this]() mutable { self.close_panel(); };
    p.on_delete = [self = *this, t](std::string name, bool force) mutable {
        self.delete_branch(t, std::move(name), force);
    };
    p.on_create_pr = [self = *this, t](std::string name) mutable { self.create_pr(t, std::move(name)); };
    // Keyed by repository: another repository's panel starts without a pending confirmation.
    return ui::keyed<bp::BranchesPanel>(*open, std::move(p));
}

// Clicking the backdrop closes the dialog. `stop_propagation` on the inner box keeps clicks inside
// the dialog from reaching it.
ui::Element BranchActions::base_dialog() {
    const auto& repo = c_.base_dialog_repo.get();
    if (!repo) return ui::none();
    return ui::div(
        {ui::cls("modal-backdrop"), ui::on_click([self = *this]() mutable { self.close_base_dialog(); })},
        ui::div(
            {ui::cls("modal"), ui::stop_propagation()},
            ui::div({ui::cls("modal-head")},
                    ui::span({}, fmt::format("Base branch — {}", services::store::repo_name(c_.repos.get(), *repo))),
                    ui::button(
                        {ui::cls("modal-close"), ui::on_click([self = *this]() mutable { self.close_base_dialog(); })},
                        "×")),
            ui::div({ui::cls("modal-body")},
                    ui::label({ui::cls("field")}, ui::span({}, "Target branch"),
                              ui::input({ui::value(c_.base_text.get()),
                                         ui::placeholder("auto-detected (origin/HEAD, then main, then master)"),
                                         ui::on_input([self = *this](const ui::Event& e) mutable {
                                             // Every keystroke is stored in `base_text`. Nothing
                                             // is saved until Save or Clear.
                                             self.input_base(e.value);
                                         })})),
                    ui::p({ui::cls("field-note")},
                          "Where this repository's pull requests go. Leave empty to let Corvane detect it — set "
                          "this only when a repository's pull requests target something other than its default "
                          "branch, e.g. \"develop\"."),
                    ui::div({ui::cls("field-row")},
                            ui::button({ui::cls("btn"), ui::on_click([self = *this]() mutable { self.clear_base(); })},
                                       "Clear (use auto-detection)"),
                            ui::button({ui::cls("btn btn-primary"),
                                        ui::on_click([self = *this]() mutable { self.save_base(); })},
                                       "Save")))));
}

}  // namespace corvane::screens::workspace
