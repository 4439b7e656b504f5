/*
 * Renders the pull-request card and its helpers. checks_label and checks_word map a checks state
 * to the footer text and to the class word used by both the dot and the status span. is_web_link
 * decides whether the card's url becomes an "open ↗" anchor.
 */
#include "components/pr_card.hpp"

#include <cctype>
#include <string>

#include <fmt/format.h>

namespace corvane::components::pr_card {

using services::probe::ChecksState;

// NotRead, and any value outside the listed ones, leaves the switch and gets the fallback text.
std::string_view checks_label(ChecksState s) {
    switch (s) {
        case ChecksState::Passing: return "checks passing";
        case ChecksState::Failing: return "checks failing";
        case ChecksState::Pending: return "checks running";
        case ChecksState::NotRead: break;
    }
    return "checks not read";
}

// The word becomes a class suffix, e.g. Failing gives "dot dot-failed" and "status-failed".
std::string_view checks_word(ChecksState s) {
    switch (s) {
        case ChecksState::Passing: return "done";
        case ChecksState::Failing: return "failed";
        case ChecksState::Pending: return "running";
        case ChecksState::NotRead: break;
    }
    return "skipped";
}

bool is_web_link(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

ui::Element PrCard::render() {
    const auto& pr = props().pr;
    const std::string word(checks_word(pr.checks));

    ui::Element commits;
    // Zero commits leaves this part empty. One commit reads "1 commit", and any other count adds
    // the separate "s" span.
    if (pr.commits > 0) {
        commits = ui::fragment({
            ui::span({ui::cls("pr-dot")}, "·"),
            ui::span({}, fmt::format("{} commit", pr.commits)),
            pr.commits == 1 ? ui::none() : ui::span({}, "s"),
        });
    }

    // The card sits in clickable rows: following its link must not also pick the row.
    ui::Element link;
    if (!pr.url.empty() && is_web_link(pr.url))
        link = ui::a({ui::cls("pr-link"), ui::href(pr.url), ui::attr("target", "_blank"), ui::stop_propagation()},
                     "open ↗");

    // The size line pluralises only "file", e.g. 3 files with 10 added and 2 removed read "3 files
    // +10  −2".
    return ui::div({ui::cls("pr-card")},
                   ui::div({ui::cls("pr-card-head")}, ui::span({ui::cls("pr-number")}, fmt::format("#{}", pr.number)),
                           ui::span({ui::cls("pr-title")}, pr.title)),
                   ui::div({ui::cls("pr-card-meta")},
                           ui::span({ui::cls("pr-size")},
                                    fmt::format("{} file{}  +{}  −{}", pr.changed_files,
                                                pr.changed_files == 1 ? "" : "s", pr.additions, pr.deletions)),
                           std::move(commits)),
                   ui::div({ui::cls("pr-card-foot")}, ui::span({ui::cls(fmt::format("dot dot-{}", word))}),
                           ui::span({ui::cls(fmt::format("status-{}", word))}, std::string(checks_label(pr.checks))),
                           std::move(link)));
}

}  // namespace corvane::components::pr_card
