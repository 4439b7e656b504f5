#pragma once
// The run button of the graph column (its text says what a run will do for
// the repository now) and the pull-request area under the tabs: the open
// pull requests to pick for a review, or the card of the branch's pull
// request. At most one review per repository runs at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/clients/probe.hpp"
#include "services/model/flowdef.hpp"
#include "ui/ui.hpp"

namespace corvane::components::run_panel {

inline constexpr std::string_view kButtonLockText =
    "Another pull request review is already running for this repository — finish or cancel it first.";
inline constexpr std::string_view kRowLockText = "Another pull request review is already running for this repository.";

// Whether a run of (flow, pr) must wait: a review of another pull request of
// the same repository is running. `running_reviews` are the pull-request
// numbers of the repository's live review runs (empty numbers left out).
bool review_locked(std::string_view flow, std::string_view pr, const std::vector<std::string>& running_reviews);

struct RunButtonProps {
    services::probe::Affordance offer;  // what a run does now (services::probe::affordance)
    bool running_here = false;          // the shown run's driver is alive
    bool locked = false;                // see review_locked
    ui::Callback<void()> on_run;

    bool operator==(const RunButtonProps&) const = default;
};

class RunButton : public ui::ComponentOf<RunButtonProps> {
public:
    ui::Element render() override;
};

// The pull-request fields of the repository's last probe; all empty before one.
struct PrListProps {
    std::string flow;
    std::optional<services::probe::PrBrief> pr;  // the branch's pull request, shown for other flows
    std::vector<services::probe::PrBrief> open_prs;
    std::optional<std::string> open_prs_error;
    std::string selected_pr;
    std::vector<std::string> running_reviews;  // see review_locked
    ui::Callback<void(std::string)> on_pick;

    bool operator==(const PrListProps&) const = default;
};

class PrList : public ui::ComponentOf<PrListProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::run_panel
