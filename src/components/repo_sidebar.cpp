/*
 * Builds and renders the repository column. phase_of and strongest_phase reduce run statuses to
 * one Phase per row, and repo_entry joins a repository with its probe result. SidebarRows keeps
 * one signal cell per repository, which store writes only when the row's view changed; slot_of
 * finds a slot through the path-sorted index. RepoRow draws one cell using the phase and need
 * tables. RepoSidebar takes the owner's rows or its own, puts only the rows near the view into the
 * document using RowHeights fed by scroll events, and re-renders when that span changes.
 */
#include "components/repo_sidebar.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "components/forge_icon.hpp"

namespace corvane::components::repo_sidebar {

using services::graph::NodeStatus;
using services::graph::RunState;

// The order of tests is the precedence within one run. For example, statuses {Done, Skipped,
// Pending} give NothingToDo, because Skipped is tested before Pending. A started run whose
// statuses are all Done, or which has no steps at all, gives Done.
Phase phase_of(const RunState& run) {
    if (!run.started) return Phase::None;
    auto any = [&](auto pred) {
        return std::any_of(run.runs.begin(), run.runs.end(), [&](const auto& kv) { return pred(kv.second.status); });
    };
    if (any([](NodeStatus s) { return s == NodeStatus::Awaiting; })) return Phase::NeedsYou;
    if (any([](NodeStatus s) { return s == NodeStatus::Running; })) return Phase::Running;
    if (any([](NodeStatus s) { return s == NodeStatus::Failed || s == NodeStatus::Rejected; })) return Phase::Failed;
    if (any([](NodeStatus s) { return s == NodeStatus::Skipped; })) return Phase::NothingToDo;
    if (any([](NodeStatus s) { return s == NodeStatus::Pending; })) return Phase::Running;
    return Phase::Done;
}

// Folding into bits makes order and repeats irrelevant; an empty list, or only None, gives None.
Phase strongest_phase(const std::vector<Phase>& phases) {
    std::uint8_t bits = 0;
    for (Phase p : phases) bits |= phase_bit(p);
    return strongest_of_bits(bits);
}

Phase strongest_of_bits(std::uint8_t bits) {
    // This ranking differs from the enum's numbering. {Running, Failed} sets bits 1 and 5 (0x22),
    // and Failed is found first.
    static constexpr Phase kOrder[] = {Phase::NeedsYou, Phase::Failed, Phase::Running, Phase::NothingToDo,
                                       Phase::Done};
    for (Phase p : kOrder)
        if (bits & phase_bit(p)) return p;
    return Phase::None;
}

// With a null status the probe fields stay at their defaults and forge and wants stay empty, so
// the row shows the "…" note.
RepoEntry repo_entry(const services::store::Repo& repo, const services::probe::RepoStatus* status, Phase phase) {
    RepoEntry e;
    e.path = repo.path;
    e.name = repo.name;
    if (status) {
        const auto& s = *status;
        e.summary = s.summary();
        e.branch = s.branch;
        e.open_prs_error = s.open_prs_error;
        e.forge = s.forge;
        e.ahead = s.ahead;
        e.behind = s.behind;
        e.open_pr_count = s.open_prs.size();
        e.wants = s.wants();
    }
    e.phase = phase;
    return e;
}

RepoEntry repo_entry(const services::store::Repo& repo,
                     const std::map<std::string, services::probe::RepoStatus>& statuses,
                     const std::vector<Phase>& run_phases) {
    auto it = statuses.find(repo.path);
    return repo_entry(repo, it == statuses.end() ? nullptr : &it->second, strongest_phase(run_phases));
}

// Without a rebuild, an unchanged phase and selection return at once. Otherwise the entry is
// copied with only its phase replaced. A rebuild also records the status in seen so later syncs
// can compare against it. The cell is set only when the final view differs.
void SidebarRows::store(Slot& slot, const services::store::Repo& repo, const services::probe::RepoStatus* status,
                        Phase phase, bool on, bool rebuild) {
    const RowView& now = slot.cell.peek();
    if (!rebuild && now.entry.phase == phase && now.on == on) return;
    RowView next;
    if (rebuild) {
        next.entry = repo_entry(repo, status, phase);
        if (status)
            slot.seen = *status;
        else
            slot.seen.reset();
    } else {
        next.entry = now.entry;
        next.entry.phase = phase;
    }
    next.on = on;
    if (next != now) slot.cell.set(std::move(next));
}

std::size_t SidebarRows::slot_of(const std::string& path) const {
    // by_path_ holds slot indices sorted by path, e.g. paths ["/b", "/a"] give [1, 0]; a miss
    // returns slots_.size().
    auto it = std::lower_bound(by_path_.begin(), by_path_.end(), path,
                               [&](std::size_t i, const std::string& p) { return slots_[i].path < p; });
    return it != by_path_.end() && slots_[*it].path == path ? *it : slots_.size();
}

void SidebarRows::assign(const std::vector<RepoEntry>& entries, const std::optional<std::string>& selected) {
    // Clearing validity stops the next sync from taking its caught-up path over rows this call
    // rewrote.
    last_.valid = false;
    reshape([&](std::size_t i) -> const std::string& { return entries[i].path; }, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        RowView next{entries[i], selected && *selected == entries[i].path};
        if (next != slots_[i].cell.peek()) slots_[i].cell.set(std::move(next));
    }
}

namespace {

// Per phase: its note, and the step status whose word colours it.
struct PhaseText {
    std::string_view note;
    NodeStatus look;
};
// Indexed by the Phase value, so entries must stay in enum order, None through Failed.
constexpr PhaseText kPhases[] = {
    {"", NodeStatus::Pending},
    {"running", NodeStatus::Running},
    {"needs you", NodeStatus::Awaiting},
    {"done", NodeStatus::Done},
    {"nothing to do", NodeStatus::Skipped},
    {"failed", NodeStatus::Failed},
};
// Per need, in the order of Wants.
constexpr PhaseText kWants[] = {
    {"ready to merge", NodeStatus::Done},   {"checks failing", NodeStatus::Failed},
    {"uncommitted", NodeStatus::Awaiting},  {"needs a PR", NodeStatus::Awaiting},
    {"release due", NodeStatus::Running},   {"checks running", NodeStatus::Running},
    {"clean", NodeStatus::Skipped},
};
constexpr PhaseText kUnprobed{"…", NodeStatus::Pending};

// An out-of-range phase falls back to the first entry: an empty note with the Pending look.
const PhaseText& text_of(Phase p) {
    const auto i = static_cast<std::size_t>(p);
    return i < std::size(kPhases) ? kPhases[i] : kPhases[0];
}
const PhaseText& text_of(std::optional<services::probe::Wants> w) {
    if (!w) return kUnprobed;
    const auto i = static_cast<std::size_t>(*w);
    return i < std::size(kWants) ? kWants[i] : kUnprobed;
}

}  // namespace

std::string_view phase_note(Phase phase) { return text_of(phase).note; }
// Words come from step statuses, so sidebar dots and notes share the step cards' class names.
std::string_view phase_word(Phase phase) { return services::graph::status_word(text_of(phase).look); }
std::string_view wants_note(std::optional<services::probe::Wants> wants) { return text_of(wants).note; }
std::string_view wants_word(std::optional<services::probe::Wants> wants) {
    return services::graph::status_word(text_of(wants).look);
}

ui::Element RepoRow::render() {
    const RowView& view = props().view.get();
    const RepoEntry& e = view.entry;
    const bool on = view.on;
    // A known run phase colours the dot; otherwise the row's need does.
    const std::string_view word = e.phase != Phase::None ? phase_word(e.phase) : wants_word(e.wants);

    ui::Element badge;
    // The lookup error replaces the count badge. A count of 1 reads "1 PR" and 3 reads "3 PRs".
    if (e.open_prs_error) {
        badge = ui::span({ui::cls("pr-count-badge pr-count-error"),
                          ui::title(fmt::format("Couldn't check for open pull requests: {}", *e.open_prs_error))},
                         "!");
    } else if (e.open_pr_count > 0) {
        badge = ui::span(
            {ui::cls("pr-count-badge"),
             ui::title(fmt::format("{} open pull request(s) — select this repo, then Review → Merge, to pick one",
                                   e.open_pr_count))},
            fmt::format("{} PR{}", e.open_pr_count, e.open_pr_count == 1 ? "" : "s"));
    }

    ui::Element branch_line;
    // E.g. branch "main" with 2 unpushed commits gives "⑂ main " followed by an "↑2" badge.
    if (!e.branch.empty() || e.ahead > 0 || e.behind > 0) {
        branch_line = ui::span({ui::cls("sidebar-branch")},
                               e.branch.empty() ? ui::none() : ui::text(fmt::format("⑂ {} ", e.branch)),
                               e.ahead > 0 ? ui::span({ui::cls("sync-badge sync-ahead"),
                                                       ui::title(fmt::format("{} commit(s) not pushed", e.ahead))},
                                                      fmt::format("↑{}", e.ahead))
                                           : ui::none(),
                               e.behind > 0 ? ui::span({ui::cls("sync-badge sync-behind"),
                                                        ui::title(fmt::format("{} commit(s) not pulled", e.behind))},
                                                       fmt::format("↓{}", e.behind))
                                            : ui::none());
    }

    ui::Element note;
    // A run phase replaces the need note. An unprobed row shows "…". Otherwise the probe summary
    // is shown before the need note.
    if (e.phase != Phase::None) {
        note = ui::span({ui::cls(fmt::format("sidebar-note status-{}", phase_word(e.phase)))},
                        std::string(phase_note(e.phase)));
    } else if (!e.wants) {
        note = ui::span({ui::cls("sidebar-clean")}, "…");
    } else {
        note = ui::fragment({
            e.summary.empty() ? ui::none() : ui::span({ui::cls("sidebar-detail")}, e.summary),
            ui::span({ui::cls(fmt::format("sidebar-note status-{}", wants_word(e.wants)))},
                     std::string(wants_note(e.wants))),
        });
    }

    // The path is both the element key and data-key; scrolled maps the sizes it receives back to
    // rows by path.
    return ui::div({ui::key(e.path), ui::cls(on ? "sidebar-row sidebar-row-on" : "sidebar-row"), ui::title(e.path),
                    ui::attr("data-key", e.path),
                    ui::on_click([this] { props().on_select(props().view.peek().entry.path); })},
                   ui::span({ui::cls(fmt::format("dot dot-{}", word))}),
                   e.forge ? ui::child<forge_icon::ForgeIcon>({*e.forge, 14}) : ui::span({ui::cls("forge-icon-gap")}),
                   ui::span({ui::cls("sidebar-main")},
                            ui::span({ui::cls("sidebar-label-row")}, ui::span({ui::cls("sidebar-label")}, e.name),
                                     std::move(badge)),
                            std::move(branch_line)),
                   std::move(note));
}

// The old list's average becomes the fallback, so a new list starts from it until its own rows are
// measured.
void RowHeights::reset(std::size_t n) {
    if (count_ > 0) fallback_ = sum_ / double(count_);
    rows_.assign(n, Measure{});
    sum_ = 0;
    count_ = 0;
}

void RowHeights::measured(std::size_t i, double height, std::uint64_t version, double width) {
    // The negated test also rejects NaN. Remeasuring a row first removes its old height, so the
    // average counts each row once.
    if (i >= rows_.size() || !(height > 0)) return;
    Measure& m = rows_[i];
    if (m.height >= 0) {
        sum_ -= m.height;
        --count_;
    }
    m = Measure{height, version, width};
    sum_ += height;
    ++count_;
}

double RowHeights::estimate() const { return count_ > 0 ? sum_ / double(count_) : fallback_; }

// A measure counts only while the row's cell version and the list's width match. A row whose
// content changed falls back to the average until it is measured again.
double RowHeights::of(std::size_t i, std::uint64_t version, double width) const {
    if (i < rows_.size()) {
        const Measure& m = rows_[i];
        if (m.height >= 0 && m.version == version && m.width == width) return m.height;
    }
    return estimate();
}

const SidebarRows& RepoSidebar::list() {
    const auto& p = props();
    const SidebarRows* list = p.rows.get();
    if (!list) list = own_.get();
    // A different list object or a new layout means indices name other rows, so the heights and
    // the top row are dropped.
    if (list != heights_list_ || list->layout() != heights_layout_) {
        heights_list_ = list;
        heights_layout_ = list->layout();
        heights_.reset(list->size());
        top_row_.reset();
    }
    return *list;
}

double RepoSidebar::row_height(const SidebarRows& list, std::size_t i) const {
    return heights_.of(i, list.cell(i).version(), props().width);
}

RowSpan RepoSidebar::span(const SidebarRows& list) const {
    ListView view = view_;
    // The top is rebuilt from current heights up to the known top row. E.g. rows 0–2 at 40, 50 and
    // 44 with 10 into row 3 give a top of 144.
    if (top_row_ && top_row_->first < list.size()) {
        double y = 0;
        for (std::size_t i = 0; i < top_row_->first; ++i) y += row_height(list, i);
        view.top = y + top_row_->second;
    }
    return rows_in_view(list.size(), [&](std::size_t i) { return row_height(list, i); }, view);
}

void RepoSidebar::scrolled(const ui::Event& e) {
    const SidebarRows& rows = list();
    // Sizes are recorded before the top row is searched, so the search uses the new heights.
    for (const auto& [path, height] : e.sizes) {
        const std::size_t i = rows.index_of(path);
        if (i < rows.size()) heights_.measured(i, height, rows.cell(i).version(), props().width);
    }
    view_ = ListView{e.scroll_top, e.view_height};
    top_row_.reset();
    double y = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double h = row_height(rows, i);
        // The top row is the first one whose bottom passes the reported offset.
        if (y + h > view_.top) {
            top_row_.emplace(i, view_.top - y);
            break;
        }
        y += h;
    }
    // Re-rendering happens only when the rows to show changed, not on every scroll.
    if (span(rows) != shown_) invalidate();
}

ui::Element RepoSidebar::render() {
    const auto& p = props();
    // Without owner rows, own_ is refilled each render before list() checks its layout.
    if (!p.rows) own_->assign(p.entries, p.selected);
    const SidebarRows& list = this->list();
    // Kept so scrolled can tell whether its new span differs from the rendered one.
    shown_ = span(list);
    std::vector<ui::Element> rows;
    rows.reserve(shown_.last - shown_.first);
    for (std::size_t i = shown_.first; i < shown_.last; ++i)
        rows.push_back(ui::keyed<RepoRow>(list.path(i), RepoRowProps{list.cell(i), [this](std::string path) {
                                                                         props().on_select(std::move(path));
                                                                     }}));
    if (list.size() == 0) rows.push_back(ui::div({ui::cls("sidebar-empty")}, "No git repositories in this folder."));

    // While any probe is running, the refresh button spins and is disabled.
    const bool busy = p.probing > 0;
    return ui::div(
        {ui::cls("sidebar"), ui::style(fmt::format("width: {}px;", ui::num(p.width)))},
        ui::div({ui::cls("sidebar-head")}, ui::div({ui::cls("sidebar-title")}, "Repositories"),
                ui::div({ui::cls("sidebar-actions")},
                        ui::button({ui::cls(busy ? "sidebar-switch spinning" : "sidebar-switch"),
                                    ui::title("Re-check every repository"), ui::disabled(busy),
                                    ui::on_click([this] { props().on_refresh(); })},
                                   "⟳"),
                        ui::button({ui::cls("sidebar-switch"), ui::title("Open this folder in a new window"),
                                    ui::on_click([this] { props().on_open_window(props().workspace); })},
                                   "⧉"),
                        ui::button({ui::cls("sidebar-switch"), ui::title("Open a different folder in this window"),
                                    ui::on_click([this] { props().on_change_workspace(); })},
                                   "⇄"))),
        ui::div({ui::cls("sidebar-path")}, p.workspace),
        ui::div({ui::cls("sidebar-list"),
                 ui::style(fmt::format("--above: {}px; --below: {}px;", ui::num(shown_.above), ui::num(shown_.below))),
                 ui::on_scroll([this](const ui::Event& e) { scrolled(e); })},
                std::move(rows)));
}

}  // namespace corvane::components::repo_sidebar
