/*
 * Renders a modal with a repository's branches, each row showing its pull request state and
 * offering to open a pull request or delete the branch. BranchesPanel keeps one small signal per
 * branch holding two mark bits, busy and confirming, and hands that map and the shared branch
 * result to BranchList, which creates one keyed BranchRow per branch. Rows call back through the
 * list into the panel's props, except confirmation, which the panel keeps in its own confirming
 * signal and turns into mark bits on the next render. Deleting a branch that is not merged takes
 * two clicks; merged branches are deleted with one.
 */
#include "components/branches_panel.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvane::components::branches_panel {

using services::branches::BranchInfo;
using services::branches::PrState;

namespace {

// Unchecked breaks out to the fallback after the switch, as would any value the switch does not
// list.
const char* state_label(PrState s) {
    switch (s) {
        case PrState::Open: return "open";
        case PrState::Merged: return "merged";
        case PrState::Closed: return "closed";
        case PrState::None: return "no PR";
        case PrState::Unchecked: break;
    }
    return "not checked";
}

// The same cases as state_label, as CSS classes; all of them share branch-pr.
const char* state_class(PrState s) {
    switch (s) {
        case PrState::Open: return "branch-pr branch-pr-open";
        case PrState::Merged: return "branch-pr branch-pr-merged";
        case PrState::Closed: return "branch-pr branch-pr-closed";
        case PrState::None: return "branch-pr branch-pr-none";
        case PrState::Unchecked: break;
    }
    return "branch-pr branch-pr-unchecked";
}

// Commits ahead and no pull request to carry them, none or a closed one: ahead 3 with Closed
// counts, ahead 3 with Open or Merged does not.
bool worth_pr(const BranchInfo& b) {
    return b.ahead > 0 && (b.pr_state == PrState::Closed || b.pr_state == PrState::None);
}

// The current and protected branches never count, matching the rows, which offer them no actions.
bool merged(const BranchInfo& b) { return !b.current && !b.is_protected && b.pr_state == PrState::Merged; }

// A button's content while its action runs.
ui::Element spinning(const char* text) { return ui::fragment({ui::span({ui::cls("btn-spinner")}), ui::text(text)}); }

}  // namespace

// 1 gives "1 branch"; 0 and 3 give "0 branches" and "3 branches".
std::string branch_count(std::size_t n) { return fmt::format("{} branch{}", n, n == 1 ? "" : "es"); }

ui::Element BranchRow::render() {
    const BranchInfo& b = props().branch();
    const std::uint8_t marks = props().marks.get();
    const bool busy = marks & kBusy;
    std::vector<ui::Element> kids;
    kids.push_back(ui::span({ui::cls(b.current ? "branch-name branch-name-current" : "branch-name")},
                            b.current ? "▸ " + b.name : b.name));
    if (b.is_protected) kids.push_back(ui::span({ui::cls("branch-protected")}, "protected"));

    // For pr_number 42 and Open this reads "#42 open"; with no number, None and two commits ahead,
    // " · 2 ahead" follows to make "no PR · 2 ahead".
    std::string state = b.pr_number ? fmt::format("#{} {}", *b.pr_number, state_label(b.pr_state))
                                    : std::string(state_label(b.pr_state));
    if (worth_pr(b)) state += fmt::format(" · {} ahead", b.ahead);
    kids.push_back(ui::span({ui::cls(state_class(b.pr_state)), ui::title(b.pr_title)}, std::move(state)));

    if (!b.current && !b.is_protected) {
        // A copy of the name is captured, so the click handlers hold no reference into the branch
        // list.
        const std::string name = b.name;
        if (worth_pr(b)) {
            kids.push_back(ui::button(
                {ui::cls("btn btn-primary branch-create-pr"), ui::disabled(busy),
                 ui::title(
                     busy ? std::string("Pushing and opening the pull request…")
                          : fmt::format("Pushes this branch and opens a pull request from its {} commit(s).", b.ahead)),
                 ui::on_click([this, name] { props().on_create_pr(name); })},
                busy ? spinning("Creating…") : ui::text("Create PR")));
        }
        // A merged branch is deleted, forced, on one click.
        if (b.pr_state == PrState::Merged) {
            kids.push_back(
                ui::button({ui::cls("btn btn-danger branch-delete"), ui::disabled(busy),
                            ui::title("Merged — safe to delete, its commit already lives on the base branch."),
                            ui::on_click([this, name] { props().on_delete(name, true); })},
                           busy ? spinning("Deleting…") : ui::text("Delete")));
        } else if (marks & kConfirming) {
            kids.push_back(ui::button(
                {ui::cls("btn btn-danger branch-delete"), ui::disabled(busy),
                 ui::title("This discards any commits that exist only on this branch."), ui::on_click([this, name] {
                     // The confirmation is cleared before the forced delete, so the row leaves the
                     // confirming state whatever the delete does.
                     props().on_confirm(std::nullopt);
                     props().on_delete(name, true);
                 })},
                busy ? spinning("Deleting…") : ui::text("Really delete?")));
        } else {
            // The first click only marks this row as confirming; the panel then shows "Really
            // delete?" in its place.
            kids.push_back(
                ui::button({ui::cls("btn branch-delete"), ui::disabled(busy),
                            ui::title("Not confirmed merged — deleting removes any commits that exist only here."),
                            ui::on_click([this, name] { props().on_confirm(name); })},
                           busy ? spinning("Deleting…") : ui::text("Delete")));
        }
    }
    return ui::div({ui::cls("branch-row"), ui::key(b.name)}, std::move(kids));
}

ui::Element BranchList::render() {
    const auto& p = props();
    const auto& rows = p.list->value();
    std::vector<ui::Element> list;
    list.reserve(rows.size());
    // Every row gets the same shared result and its own index, plus the mark cell the panel built
    // for its name from this same result, so the lookup finds one.
    for (std::size_t i = 0; i < rows.size(); ++i)
        list.push_back(ui::keyed<BranchRow>(
            rows[i].name,
            BranchRowProps{p.list, i, p.marks->at(rows[i].name),
                           [this](std::string name, bool force) { props().on_delete(std::move(name), force); },
                           [this](std::string name) { props().on_create_pr(std::move(name)); },
                           [this](std::optional<std::string> name) { props().on_confirm(std::move(name)); }}));
    return ui::div({ui::cls("branches-list")}, std::move(list));
}

void BranchesPanel::set_mark(const std::optional<std::string>& name, std::uint8_t bit, bool on) {
    // Does nothing for no name or a name not listed, and sets the cell only when the bits change:
    // clearing kConfirming from kBusy|kConfirming leaves kBusy.
    if (!name) return;
    auto it = marks_->find(*name);
    if (it == marks_->end()) return;
    const std::uint8_t now = it->second.peek();
    const std::uint8_t want = on ? now | bit : now & ~bit;
    if (want != now) it->second.set(want);
}

ui::Element BranchesPanel::render() {
    const auto& p = props();
    std::vector<ui::Element> body;
    if (p.message) body.push_back(ui::div({ui::cls("pr-list-error")}, *p.message));

    // No result yet means the branches are still being read.
    if (!p.branches) {
        body.push_back(ui::div({ui::cls("branches-loading")}, "Checking branches…"));
    } else if (!p.branches->ok()) {
        body.push_back(
            ui::div({ui::cls("pr-list-error")}, fmt::format("Couldn't read branches: {}", p.branches->error())));
    } else {
        const auto& rows = p.branches->value();
        const auto& conf = confirming.get();
        // A new result object rebuilds the marks and counts; the same object only moves the busy
        // and confirming bits between rows.
        if (marked_for_ != p.branches) {
            // A branch listed again keeps its cell, so its row is skipped
            // when nothing else about it changed.
            marked_for_ = p.branches;
            auto marks = std::make_shared<RowMarks>();
            worth_ = 0;
            auto merged_names = std::make_shared<std::vector<std::string>>();
            for (const auto& b : rows) {
                if (worth_pr(b)) ++worth_;
                if (merged(b)) merged_names->push_back(b.name);
                const std::uint8_t m =
                    (p.busy && *p.busy == b.name ? kBusy : 0) | (conf && *conf == b.name ? kConfirming : 0);
                // An existing cell is updated and carried over; a new name gets a fresh one, and
                // names no longer listed drop out with the old map.
                auto old = marks_ ? marks_->find(b.name) : RowMarks::iterator();
                if (marks_ && old != marks_->end()) {
                    if (old->second.peek() != m) old->second.set(m);
                    marks->emplace(b.name, old->second);
                } else {
                    marks->emplace(b.name, ui::Signal<std::uint8_t>(m));
                }
            }
            marks_ = std::move(marks);
            merged_ = std::move(merged_names);
        } else {
            // When busy moves from "a" to "b", kBusy is cleared on a and set on b; only those two
            // cells change.
            if (busy_ != p.busy) {
                set_mark(busy_, kBusy, false);
                set_mark(p.busy, kBusy, true);
            }
            if (confirming_ != conf) {
                set_mark(confirming_, kConfirming, false);
                set_mark(conf, kConfirming, true);
            }
        }
        // Remembered so the next render can tell which rows' bits moved.
        busy_ = p.busy;
        confirming_ = conf;

        // worth_ and merged_ are kept from the last rebuild, which was made for this same result
        // object.
        if (worth_ > 0)
            body.push_back(ui::div(
                {ui::cls("branches-cleanup branches-worth-pr")},
                ui::span({}, branch_count(worth_) +
                                 " have commits not on the base branch and no open pull request — decide per branch "
                                 "below: open a PR, or delete.")));
        if (!merged_->empty()) {
            const std::size_t n = merged_->size();
            body.push_back(
                ui::div({ui::cls("branches-cleanup")},
                        ui::span({}, branch_count(n) + " already merged — nothing here is only on these branches."),
                        ui::button({ui::cls("btn btn-danger"), ui::on_click([this, names = merged_] {
                                        // The captured list is the one shown when the button
                                        // rendered, even if a later rebuild replaces merged_; each
                                        // name is deleted forced.
                                        for (const auto& name : *names) props().on_delete(name, true);
                                    })},
                                   "Delete all merged")));
        }
        // The confirm callback sets the panel's own signal rather than a prop; the next render
        // turns it into kConfirming bits.
        body.push_back(ui::child<BranchList>(BranchListProps{
            p.branches, marks_, [this](std::string name, bool force) { props().on_delete(std::move(name), force); },
            [this](std::string name) { props().on_create_pr(std::move(name)); },
            [this](std::optional<std::string> name) { confirming.set(std::move(name)); }}));
    }

    // A click on the backdrop or on × calls on_close.
    return ui::div(
        {ui::cls("modal-backdrop"), ui::on_click([this] { props().on_close(); })},
        ui::div({ui::cls("modal modal-wide"), ui::stop_propagation()},
                ui::div({ui::cls("modal-head")}, ui::span({}, "Branches — " + p.repo),
                        ui::button({ui::cls("modal-close"), ui::on_click([this] { props().on_close(); })}, "×")),
                ui::div({ui::cls("modal-body")}, std::move(body))));
}

}  // namespace corvane::components::branches_panel
