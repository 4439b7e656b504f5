#pragma once
// The repository column of a folder's window: one row per repository with
// what its last probe found and one short note (the phase of its run in the
// selected flow, or what it needs most), and the head's three buttons.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/clients/forge.hpp"
#include "services/clients/probe.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"
#include "services/model/store_discovery.hpp"
#include "ui/ui.hpp"

namespace corvane::components::repo_sidebar {

// The phase of a repository's runs in the selected flow.
enum class Phase : std::uint8_t { None = 0, Running = 1, NeedsYou = 2, Done = 3, NothingToDo = 4, Failed = 5 };

// What one sidebar row shows of its repository.
struct RepoEntry {
    std::string path;
    std::string name;
    std::string summary;  // empty when unprobed
    std::string branch;   // empty when unprobed
    std::optional<std::string> open_prs_error;
    std::optional<services::forge::Forge> forge;  // absent when unprobed
    unsigned ahead = 0;
    unsigned behind = 0;
    std::size_t open_pr_count = 0;
    Phase phase = Phase::None;
    std::optional<services::probe::Wants> wants;  // absent when unprobed

    bool operator==(const RepoEntry&) const = default;
};

// The phase of one run: None when it was never started.
Phase phase_of(const services::graph::RunState& run);

// Of several runs' phases, the one to show: needs you, failed, running,
// nothing to do, done, none.
Phase strongest_phase(const std::vector<Phase>& phases);

// The entry of a repository from the probe results and the phases of its
// runs in the selected flow (any pull request).
RepoEntry repo_entry(const services::store::Repo& repo,
                     const std::map<std::string, services::probe::RepoStatus>& statuses,
                     const std::vector<Phase>& run_phases);
// The same from the repository's probe result (null: unprobed) and the phase to show.
RepoEntry repo_entry(const services::store::Repo& repo, const services::probe::RepoStatus* status, Phase phase);

// The same, walking the window's run map (keys with `repo` and `flow`
// members) for the runs of this repository in `flow_id`.
template <class RunMap>
RepoEntry repo_entry(const services::store::Repo& repo,
                     const std::map<std::string, services::probe::RepoStatus>& statuses, const RunMap& run_states,
                     std::string_view flow_id) {
    std::vector<Phase> phases;
    for (const auto& [key, run] : run_states)
        if (key.repo == repo.path && key.flow == flow_id) phases.push_back(phase_of(run));
    return repo_entry(repo, statuses, phases);
}

// What one row shows.
struct RowView {
    RepoEntry entry;
    bool on = false;  // the selected repository

    bool operator==(const RowView&) const = default;
};

// The rows of a sidebar kept between renders of its owner: one cell per
// repository, written only when that row's view changed, so one probe result
// (or a new selection) renders its row alone and the column itself renders
// only when the list of repositories changes.
class SidebarRows {
public:
    // Brings the rows to the repositories (in this order), their probe
    // results, the phases of their runs in `flow_id` and the selection. The
    // probe results and the run map are walked once, in key order, beside the
    // rows in path order; an entry is built again only for a repository whose
    // probe result or phase changed. When the results name the repositories
    // written since the last sync (services::driver::StatusMap) and the
    // repositories and the run map are as they were then (`versions`, their
    // cells' ui::Signal::version()), only the named rows and the selection's
    // are looked at.
    struct Versions {
        std::uint64_t repos = 0;
        std::uint64_t runs = 0;
        bool operator==(const Versions&) const = default;
    };
    template <class Statuses, class RunMap>
    void sync(const std::vector<services::store::Repo>& repos, const Statuses& statuses, const RunMap& run_states,
              std::string_view flow_id, const std::optional<std::string>& selected,
              std::optional<Versions> versions = std::nullopt);
    // The same from ready entries (the rows take `entries`' order).
    void assign(const std::vector<RepoEntry>& entries, const std::optional<std::string>& selected);

    // Bumped whenever the list of rows (their paths or order) changes.
    std::uint64_t layout() const { return layout_; }
    std::size_t size() const { return slots_.size(); }
    const std::string& path(std::size_t i) const { return slots_[i].path; }
    const ui::Signal<RowView>& cell(std::size_t i) const { return slots_[i].cell; }
    // The row of `path`, or size() when there is none.
    std::size_t index_of(const std::string& path) const { return slot_of(path); }

private:
    struct Slot {
        std::string path;
        std::optional<services::probe::RepoStatus> seen;  // the probe result the entry was built from
        ui::Signal<RowView> cell;
    };
    // Keeps the slots when the paths are the same, else makes them anew.
    template <class Paths>
    void reshape(const Paths& paths, std::size_t n);
    void store(Slot& slot, const services::store::Repo& repo, const services::probe::RepoStatus* status,
               Phase phase, bool on, bool rebuild);
    // The slot of `path`, or size() when there is none.
    std::size_t slot_of(const std::string& path) const;
    // Brings the row of `path` alone to its probe result, keeping its phase.
    template <class Statuses>
    void sync_one(const std::vector<services::store::Repo>& repos, const Statuses& statuses, const std::string& path,
                  const std::optional<std::string>& selected);

    // What the last sync saw, for telling what changed since.
    struct Seen {
        bool valid = false;
        std::uint64_t statuses = 0;  // identity of the results; 0: they name nothing
        std::uint64_t writes = 0;    // their writes then
        std::optional<Versions> versions;
        std::string flow;
        std::optional<std::string> selected;
    };

    std::vector<Slot> slots_;
    std::vector<std::size_t> by_path_;  // slot indices in path order
    std::uint64_t layout_ = 0;
    Seen last_;
};

// A bit set of the phases of several runs (None has no bit), and the one of
// them to show.
inline std::uint8_t phase_bit(Phase phase) {
    return phase == Phase::None ? 0 : static_cast<std::uint8_t>(1u << static_cast<unsigned>(phase));
}
Phase strongest_of_bits(std::uint8_t bits);

template <class Paths>
void SidebarRows::reshape(const Paths& paths, std::size_t n) {
    bool same = slots_.size() == n;
    for (std::size_t i = 0; same && i < n; ++i) same = slots_[i].path == paths(i);
    if (same) return;
    std::vector<Slot> next;
    next.reserve(n);
    for (std::size_t i = 0; i < n; ++i) next.push_back(Slot{paths(i), std::nullopt, ui::Signal<RowView>()});
    slots_ = std::move(next);
    by_path_.resize(n);
    for (std::size_t i = 0; i < n; ++i) by_path_[i] = i;
    std::sort(by_path_.begin(), by_path_.end(),
              [&](std::size_t a, std::size_t b) { return slots_[a].path < slots_[b].path; });
    ++layout_;
}

template <class Statuses>
void SidebarRows::sync_one(const std::vector<services::store::Repo>& repos, const Statuses& statuses,
                           const std::string& path, const std::optional<std::string>& selected) {
    const std::size_t i = slot_of(path);
    if (i == slots_.size()) return;
    Slot& slot = slots_[i];
    auto st = statuses.find(path);
    const services::probe::RepoStatus* status = st != statuses.end() ? &st->second : nullptr;
    const bool changed = status ? !slot.seen || !(*slot.seen == *status) : slot.seen.has_value();
    store(slot, repos[i], status, slot.cell.peek().entry.phase, selected && *selected == path, changed);
}

template <class Statuses, class RunMap>
void SidebarRows::sync(const std::vector<services::store::Repo>& repos, const Statuses& statuses,
                       const RunMap& run_states, std::string_view flow_id, const std::optional<std::string>& selected,
                       std::optional<Versions> versions) {
    constexpr bool names = requires { statuses.named(std::uint64_t{1}); };
    bool caught_up = false;
    if constexpr (names) {
        const std::uint64_t writes = statuses.writes();
        caught_up = last_.valid && versions && last_.versions == versions && last_.flow == flow_id &&
                    last_.statuses == statuses.identity() && writes >= last_.writes &&
                    (writes == last_.writes || statuses.named(last_.writes + 1));
        if (caught_up) {
            for (std::uint64_t n = last_.writes + 1; n <= writes; ++n)
                sync_one(repos, statuses, *statuses.named(n), selected);
            if (last_.selected != selected) {
                if (last_.selected) sync_one(repos, statuses, *last_.selected, selected);
                if (selected) sync_one(repos, statuses, *selected, selected);
            }
        }
    }
    if (!caught_up) {
        const std::uint64_t before = layout_;
        reshape([&](std::size_t i) -> const std::string& { return repos[i].path; }, repos.size());
        const bool fresh = layout_ != before;
        auto st = statuses.begin();
        auto run = run_states.begin();
        for (std::size_t i : by_path_) {
            Slot& slot = slots_[i];
            const std::string& path = slot.path;
            while (st != statuses.end() && st->first < path) ++st;
            const services::probe::RepoStatus* status =
                st != statuses.end() && st->first == path ? &st->second : nullptr;
            while (run != run_states.end() && run->first.repo < path) ++run;
            std::uint8_t bits = 0;
            for (; run != run_states.end() && run->first.repo == path; ++run)
                if (run->first.flow == flow_id) bits |= phase_bit(phase_of(run->second));
            const bool changed = fresh || (status ? !slot.seen || !(*slot.seen == *status) : slot.seen.has_value());
            store(slot, repos[i], status, strongest_of_bits(bits), selected && *selected == path, changed);
        }
    }

    last_.valid = true;
    if constexpr (names) {
        last_.statuses = statuses.identity();
        last_.writes = statuses.writes();
    } else {
        last_.statuses = 0;
    }
    last_.versions = versions;
    last_.flow.assign(flow_id);
    last_.selected = selected;
}

struct RepoSidebarProps {
    // The rows: either kept by the owner (`rows`, with its layout() at this
    // render), or `entries` and `selected` given afresh on each render.
    std::shared_ptr<const SidebarRows> rows;
    std::uint64_t rows_layout = 0;
    std::vector<RepoEntry> entries;
    std::optional<std::string> selected;
    std::string workspace;
    unsigned probing = 0;
    ui::Callback<void(std::string)> on_select;
    ui::Callback<void()> on_refresh;
    ui::Callback<void()> on_change_workspace;
    // Opens the folder in a further window (the shell's, handed down).
    ui::Callback<void(std::string)> on_open_window;
    double width = 224;

    bool operator==(const RepoSidebarProps&) const = default;
};

// What a scrolled list shows: its scroll offset and the height in sight
// (0 until the page has said).
struct ListView {
    double top = 0;
    double height = 0;
};

// The rows of a list that are in the document: [first, last), with the
// height of the rows before and after them kept as space.
struct RowSpan {
    std::size_t first = 0;
    std::size_t last = 0;
    double above = 0;
    double below = 0;
    bool operator==(const RowSpan&) const = default;
};

// As many rows as a tall screen shows, for the list before its height is known.
inline constexpr std::size_t kFirstRows = 80;

// The rows of `n` (row i `height(i)` high) in sight of `view` and as much
// again above and below it; before the view is known, the first kFirstRows.
// A view past the end (the list got shorter) gives its last rows.
template <class Height>
RowSpan rows_in_view(std::size_t n, const Height& height, ListView view);

// The heights of a list's rows as the page measured them, each good for the
// row's content and the list's width it was measured at; any other row is
// taken to be as high as the measured ones are on average.
class RowHeights {
public:
    // A list of `n` other rows: what was measured is forgotten.
    void reset(std::size_t n);
    void measured(std::size_t i, double height, std::uint64_t version, double width);
    double of(std::size_t i, std::uint64_t version, double width) const;
    double estimate() const;

private:
    struct Measure {
        double height = -1;  // below 0: never measured
        std::uint64_t version = 0;
        double width = 0;
    };
    std::vector<Measure> rows_;
    double sum_ = 0;
    std::size_t count_ = 0;
    double fallback_ = 44;  // the average a past list had, or a two-line row
};

class RepoSidebar : public ui::ComponentOf<RepoSidebarProps> {
public:
    ui::Element render() override;

private:
    const SidebarRows& list();
    double row_height(const SidebarRows& list, std::size_t i) const;
    // The rows to put in the document, from the row at the view's top where
    // it is known (the offset the page reported may have moved since).
    RowSpan span(const SidebarRows& list) const;
    void scrolled(const ui::Event& e);

    std::shared_ptr<SidebarRows> own_ = std::make_shared<SidebarRows>();  // the rows of `entries`
    // Only the rows in sight are in the document, so a folder of thousands
    // costs the page what a screenful does.
    ListView view_;
    // The row at the view's top and how far into it the top is: the page
    // keeps that row where it is when heights above it change, so the view's
    // offset follows the row until the page reports again.
    std::optional<std::pair<std::size_t, double>> top_row_;
    RowHeights heights_;
    std::uint64_t heights_layout_ = ~std::uint64_t{0};
    const SidebarRows* heights_list_ = nullptr;
    RowSpan shown_;
};

template <class Height>
RowSpan rows_in_view(std::size_t n, const Height& height, ListView view) {
    RowSpan s;
    if (view.height <= 0) {
        s.last = std::min(n, kFirstRows);
        for (std::size_t i = s.last; i < n; ++i) s.below += height(i);
        return s;
    }
    const double extra = std::max(view.height, 200.0);
    const double from = view.top - extra;
    const double to = view.top + view.height + extra;
    double y = 0;
    s.first = n;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = height(i);
        if (y + h <= from) {
            s.above += h;
        } else if (y < to) {
            if (s.first == n) s.first = i;
            s.last = i + 1;
        } else {
            s.below += h;
        }
        y += h;
    }
    if (s.first == n && n > 0) {
        // Nothing in sight: the rows that fill the view from the end.
        s.last = n;
        s.first = n;
        double held = 0;
        while (s.first > 0 && held < view.height + extra) held += height(--s.first);
        s.above = y - held;
        s.below = 0;
    } else if (s.first == n) {
        s.first = s.last = 0;
    }
    return s;
}

// One row: a component of its own reading its cell, so a change to one
// repository renders that row only.
struct RepoRowProps {
    ui::Signal<RowView> view;
    ui::Callback<void(std::string)> on_select;

    bool operator==(const RepoRowProps&) const = default;
};

class RepoRow : public ui::ComponentOf<RepoRowProps> {
public:
    ui::Element render() override;
};

// Note text and class word (a step status's word) of a phase, and of a need
// (absent: unprobed).
std::string_view phase_note(Phase phase);
std::string_view phase_word(Phase phase);
std::string_view wants_note(std::optional<services::probe::Wants> wants);
std::string_view wants_word(std::optional<services::probe::Wants> wants);

}  // namespace corvane::components::repo_sidebar
