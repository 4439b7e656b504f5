#include "components/branches_panel.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvane::components::branches_panel {

using services::branches::BranchInfo;
using services::branches::PrState;

namespace {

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

bool worth_pr(const BranchInfo& b) {
    return b.ahead > 0 && (b.pr_state == PrState::Closed || b.pr_state == PrState::None);
}

bool merged(const BranchInfo& b) { return !b.current && !b.is_protected && b.pr_state == PrState::Merged; }

// A button's content while its action runs.
ui::Element spinning(const char* text) { return ui::fragment({ui::span({ui::cls("btn-spinner")}), ui::text(text)}); }

}  // namespace

std::string branch_count(std::size_t n) { return fmt::format("{} branch{}", n, n == 1 ? "" : "es"); }

ui::Element BranchRow::render() {
    const BranchInfo& b = props().branch;
    const bool busy = props().busy;
    std::vector<ui::Element> kids;
    kids.push_back(ui::span({ui::cls(b.current ? "branch-name branch-name-current" : "branch-name")},
                            b.current ? "▸ " + b.name : b.name));
    if (b.is_protected) kids.push_back(ui::span({ui::cls("branch-protected")}, "protected"));

    std::string state = b.pr_number ? fmt::format("#{} {}", *b.pr_number, state_label(b.pr_state))
                                    : std::string(state_label(b.pr_state));
    if (worth_pr(b)) state += fmt::format(" · {} ahead", b.ahead);
    kids.push_back(ui::span({ui::cls(state_class(b.pr_state)), ui::title(b.pr_title)}, std::move(state)));

    if (!b.current && !b.is_protected) {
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
        if (b.pr_state == PrState::Merged) {
            kids.push_back(
                ui::button({ui::cls("btn btn-danger branch-delete"), ui::disabled(busy),
                            ui::title("Merged — safe to delete, its commit already lives on the base branch."),
                            ui::on_click([this, name] { props().on_delete(name, true); })},
                           busy ? spinning("Deleting…") : ui::text("Delete")));
        } else if (props().confirming) {
            kids.push_back(ui::button(
                {ui::cls("btn btn-danger branch-delete"), ui::disabled(busy),
                 ui::title("This discards any commits that exist only on this branch."), ui::on_click([this, name] {
                     props().on_confirm(std::nullopt);
                     props().on_delete(name, true);
                 })},
                busy ? spinning("Deleting…") : ui::text("Really delete?")));
        } else {
            kids.push_back(
                ui::button({ui::cls("btn branch-delete"), ui::disabled(busy),
                            ui::title("Not confirmed merged — deleting removes any commits that exist only here."),
                            ui::on_click([this, name] { props().on_confirm(name); })},
                           busy ? spinning("Deleting…") : ui::text("Delete")));
        }
    }
    return ui::div({ui::cls("branch-row"), ui::key(b.name)}, std::move(kids));
}

ui::Element BranchesPanel::render() {
    const auto& p = props();
    std::vector<ui::Element> body;
    if (p.message) body.push_back(ui::div({ui::cls("pr-list-error")}, *p.message));

    if (!p.branches) {
        body.push_back(ui::div({ui::cls("branches-loading")}, "Checking branches…"));
    } else if (!p.branches->ok()) {
        body.push_back(
            ui::div({ui::cls("pr-list-error")}, fmt::format("Couldn't read branches: {}", p.branches->error())));
    } else {
        const auto& rows = p.branches->value();
        std::size_t worth = 0;
        std::vector<std::string> merged_names;
        for (const auto& b : rows) {
            if (worth_pr(b)) ++worth;
            if (merged(b)) merged_names.push_back(b.name);
        }
        if (worth > 0)
            body.push_back(ui::div(
                {ui::cls("branches-cleanup branches-worth-pr")},
                ui::span({}, branch_count(worth) +
                                 " have commits not on the base branch and no open pull request — decide per branch "
                                 "below: open a PR, or delete.")));
        if (!merged_names.empty()) {
            const std::size_t n = merged_names.size();
            body.push_back(
                ui::div({ui::cls("branches-cleanup")},
                        ui::span({}, branch_count(n) + " already merged — nothing here is only on these branches."),
                        ui::button({ui::cls("btn btn-danger"), ui::on_click([this, merged_names] {
                                        for (const auto& name : merged_names) props().on_delete(name, true);
                                    })},
                                   "Delete all merged")));
        }
        const auto& busy = p.busy;
        const auto& conf = confirming.get();
        std::vector<ui::Element> list;
        list.reserve(rows.size());
        for (const auto& b : rows)
            list.push_back(ui::keyed<BranchRow>(
                b.name, BranchRowProps{b, busy && *busy == b.name, conf && *conf == b.name,
                                       [this](std::string name, bool force) { props().on_delete(std::move(name), force); },
                                       [this](std::string name) { props().on_create_pr(std::move(name)); },
                                       [this](std::optional<std::string> name) { confirming.set(std::move(name)); }}));
        body.push_back(ui::div({ui::cls("branches-list")}, std::move(list)));
    }

    return ui::div(
        {ui::cls("modal-backdrop"), ui::on_click([this] { props().on_close(); })},
        ui::div({ui::cls("modal modal-wide"), ui::stop_propagation()},
                ui::div({ui::cls("modal-head")}, ui::span({}, "Branches — " + p.repo),
                        ui::button({ui::cls("modal-close"), ui::on_click([this] { props().on_close(); })}, "×")),
                ui::div({ui::cls("modal-body")}, std::move(body))));
}

}  // namespace corvane::components::branches_panel
