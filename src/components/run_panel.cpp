/*
 * Renders the graph column's run button and the pull-request area under the tabs. review_locked is
 * the shared test: in the review flow, a non-empty running review number other than the given pull
 * request blocks it. RunButton receives the lock as a prop and disables itself. PrList works out
 * the lock for each row, marks locked rows, and checks the lock again from the current props
 * inside each click handler before calling on_pick.
 */
#include "components/run_panel.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "components/pr_card.hpp"

namespace corvane::components::run_panel {

using services::probe::Affordance;

bool review_locked(std::string_view flow, std::string_view pr, const std::vector<std::string>& running_reviews) {
    // Only the review flow takes the lock; any other flow returns false at once.
    if (flow != services::flowdef::kReviewFlow) return false;
    // A running review of the same pull request does not lock it. With running_reviews {"12"}, pr
    // "12" is free and pr "15" is locked; empty entries never lock.
    return std::any_of(running_reviews.begin(), running_reviews.end(),
                       [&](const std::string& n) { return !n.empty() && n != pr; });
}

ui::Element RunButton::render() {
    const auto& p = props();
    const Affordance& offer = p.offer;
    // The button is disabled when the offer has no action, when another review holds the lock, or
    // when this run's driver is alive. While locked, the tooltip shows the lock text instead of
    // the offer's reason.
    const bool off = offer.action == Affordance::Action::None || p.locked || p.running_here;
    return ui::button(
        {ui::cls("btn btn-primary"), ui::disabled(off),
         ui::title(p.locked ? std::string(kButtonLockText) : offer.reason), ui::on_click([this] { props().on_run(); })},
        p.running_here ? std::string("Running…") : offer.label);
}

ui::Element PrList::render() {
    const auto& p = props();
    // Other flows show only the branch's pull request card, or nothing when there is none.
    if (p.flow != services::flowdef::kReviewFlow) {
        if (p.pr) return ui::child<pr_card::PrCard>({*p.pr});
        return ui::none();
    }
    // A failed lookup replaces the whole list with the error text, even when open_prs has entries.
    if (p.open_prs_error)
        return ui::div({ui::cls("pr-list-error")},
                       fmt::format("Couldn't check for open pull requests: {}", *p.open_prs_error));
    const auto& prs = p.open_prs;
    // With no open pull requests and no error, nothing is rendered, not even the heading.
    if (prs.empty()) return ui::none();

    std::vector<ui::Element> rows;
    rows.reserve(prs.size());
    for (const auto& pr : prs) {
        const bool locked = review_locked(p.flow, pr.number, p.running_reviews);
        // The selected class takes precedence over locked, so a selected row that is also locked
        // looks selected.
        const char* classes = pr.number == p.selected_pr ? "pr-list-item pr-list-item-on"
                              : locked                   ? "pr-list-item pr-list-item-locked"
                                                         : "pr-list-item";
        rows.push_back(
            ui::div({ui::key(pr.number), ui::cls(classes),
                     ui::title(locked ? std::string(kRowLockText) : std::string()), ui::on_click([this, n = pr.number] {
                         // Locked is decided again from the latest props.
                         const auto& q = props();
                         // The click is ignored when the row is locked at click time, whatever the
                         // row showed when it was rendered.
                         if (review_locked(q.flow, n, q.running_reviews)) return;
                         q.on_pick(n);
                     })},
                    ui::child<pr_card::PrCard>({pr})));
    }
    // The heading counts rows and picks the plural: 1 gives "1 open pull request", 3 gives "3 open
    // pull requests".
    return ui::fragment({
        ui::div({ui::cls("pr-list-head")},
                fmt::format("{} open pull request{}", prs.size(), prs.size() == 1 ? "" : "s")),
        ui::div({ui::cls("pr-list")}, std::move(rows)),
    });
}

}  // namespace corvane::components::run_panel
