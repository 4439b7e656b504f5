#pragma once
// The modal listing one repository's local branches with their pull-request
// state, and the clean-up actions for them. It draws and reports clicks; the
// listing, the git and forge work, the busy mark and the message belong to
// its host.
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "services/clients/branches.hpp"
#include "ui/ui.hpp"

namespace corvane::components::branches_panel {

using BranchRows = runtime::Result<std::vector<services::branches::BranchInfo>>;

struct BranchesPanelProps {
    std::string repo;                    // display name, in the title
    std::optional<BranchRows> branches;  // absent while the host lists
    std::optional<std::string> message;  // the last action's failure
    std::optional<std::string> busy;     // the branch whose action runs
    ui::Callback<void()> on_close;
    ui::Callback<void(std::string, bool)> on_delete;  // (name, force)
    ui::Callback<void(std::string)> on_create_pr;

    bool operator==(const BranchesPanelProps&) const = default;
};

class BranchesPanel : public ui::ComponentOf<BranchesPanelProps> {
    ui::Signal<std::optional<std::string>> confirming{std::nullopt};  // waits for "Really delete?"

public:
    ui::Element render() override;
};

// One row: a component of its own, so marking one branch busy (or asking to
// confirm one) renders that row only.
struct BranchRowProps {
    services::branches::BranchInfo branch;
    bool busy = false;
    bool confirming = false;
    ui::Callback<void(std::string, bool)> on_delete;
    ui::Callback<void(std::string)> on_create_pr;
    ui::Callback<void(std::optional<std::string>)> on_confirm;  // asks for (or drops) the confirmation

    bool operator==(const BranchRowProps&) const = default;
};

class BranchRow : public ui::ComponentOf<BranchRowProps> {
public:
    ui::Element render() override;
};

// "{n} branch" + "es" unless n is 1.
std::string branch_count(std::size_t n);

}  // namespace corvane::components::branches_panel
