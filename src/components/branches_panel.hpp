#pragma once
// The modal listing one repository's local branches with their pull-request
// state, and the clean-up actions for them. It draws and reports clicks; the
// listing, the git and forge work, the busy mark and the message belong to
// its host.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/result.hpp"
#include "services/clients/branches.hpp"
#include "ui/ui.hpp"

namespace corvane::components::branches_panel {

using BranchRows = runtime::Result<std::vector<services::branches::BranchInfo>>;
// A listing as the host keeps it and hands it down: a copy is a pointer, and
// props holding the same listing compare equal at once.
using SharedBranchRows = std::shared_ptr<const BranchRows>;

struct BranchesPanelProps {
    std::string repo;                    // display name, in the title
    SharedBranchRows branches;           // null while the host lists
    std::optional<std::string> message;  // the last action's failure
    std::optional<std::string> busy;     // the branch whose action runs
    ui::Callback<void()> on_close;
    ui::Callback<void(std::string, bool)> on_delete;  // (name, force)
    ui::Callback<void(std::string)> on_create_pr;

    bool operator==(const BranchesPanelProps&) const = default;
};

// One cell per row for its marks (kBusy, kConfirming): a mark that moves
// renders the two rows it leaves and reaches, not the list.
inline constexpr std::uint8_t kBusy = 1, kConfirming = 2;
using RowMarks = std::unordered_map<std::string, ui::Signal<std::uint8_t>>;

struct BranchRowProps {
    SharedBranchRows list;
    std::size_t index = 0;
    ui::Signal<std::uint8_t> marks;
    ui::Callback<void(std::string, bool)> on_delete;
    ui::Callback<void(std::string)> on_create_pr;
    ui::Callback<void(std::optional<std::string>)> on_confirm;  // asks for (or drops) the confirmation

    const services::branches::BranchInfo& branch() const { return list->value()[index]; }
    bool operator==(const BranchRowProps& o) const {
        return marks == o.marks && ((list == o.list && index == o.index) || branch() == o.branch());
    }
};

class BranchRow : public ui::ComponentOf<BranchRowProps> {
public:
    ui::Element render() override;
};

struct BranchListProps {
    SharedBranchRows list;
    std::shared_ptr<const RowMarks> marks;
    ui::Callback<void(std::string, bool)> on_delete;
    ui::Callback<void(std::string)> on_create_pr;
    ui::Callback<void(std::optional<std::string>)> on_confirm;

    bool operator==(const BranchListProps&) const = default;
};

class BranchList : public ui::ComponentOf<BranchListProps> {
public:
    ui::Element render() override;
};

class BranchesPanel : public ui::ComponentOf<BranchesPanelProps> {
    ui::Signal<std::optional<std::string>> confirming{std::nullopt};  // waits for "Really delete?"

public:
    ui::Element render() override;

private:
    void set_mark(const std::optional<std::string>& name, std::uint8_t bit, bool on);

    // Made again for each listing, with what it counts for the banners.
    SharedBranchRows marked_for_;
    std::shared_ptr<RowMarks> marks_;
    std::optional<std::string> busy_, confirming_;  // what the marks show
    std::size_t worth_ = 0;
    std::shared_ptr<const std::vector<std::string>> merged_;
};

// "{n} branch" + "es" unless n is 1.
std::string branch_count(std::size_t n);

}  // namespace corvane::components::branches_panel
