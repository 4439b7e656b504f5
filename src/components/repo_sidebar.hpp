#pragma once
// The repository column of a folder's window: one row per repository with
// what its last probe found and one short note (the phase of its run in the
// selected flow, or what it needs most), and the head's three buttons.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/clients/forge.hpp"
#include "services/clients/probe.hpp"
#include "services/model/graph.hpp"
#include "services/model/store.hpp"
#include "services/model/store_discovery.hpp"
#include "ui/ui.hpp"

namespace corvane::components::repo_sidebar {

// One sidebar row, built afresh on every render of the workspace.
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
    std::uint8_t phase = 0;    // 0 none, 1 running, 2 needs you, 3 done, 4 nothing to do, 5 failed
    std::uint8_t wants = 255;  // index of the repository's Wants; 255 when unprobed

    bool operator==(const RepoEntry&) const = default;
};

inline constexpr std::uint8_t kUnprobed = 255;

// The phase of one run: 0 when it was never started.
std::uint8_t phase_of(const services::graph::RunState& run);

// Of several runs' phases, the one to show: needs you, failed, running,
// nothing to do, done, none.
std::uint8_t strongest_phase(const std::vector<std::uint8_t>& phases);

// The entry of a repository from the probe results and the phases of its
// runs in the selected flow (any pull request).
RepoEntry repo_entry(const services::store::Repo& repo,
                     const std::map<std::string, services::probe::RepoStatus>& statuses,
                     const std::vector<std::uint8_t>& run_phases);

// The same, walking the window's run map (keys with `repo` and `flow`
// members) for the runs of this repository in `flow_id`.
template <class RunMap>
RepoEntry repo_entry(const services::store::Repo& repo,
                     const std::map<std::string, services::probe::RepoStatus>& statuses, const RunMap& run_states,
                     std::string_view flow_id) {
    std::vector<std::uint8_t> phases;
    for (const auto& [key, run] : run_states)
        if (key.repo == repo.path && key.flow == flow_id) phases.push_back(phase_of(run));
    return repo_entry(repo, statuses, phases);
}

// The entries of every repository, with the run map walked once (not once
// per repository).
template <class RunMap>
std::vector<RepoEntry> repo_entries(const std::vector<services::store::Repo>& repos,
                                    const std::map<std::string, services::probe::RepoStatus>& statuses,
                                    const RunMap& run_states, std::string_view flow_id) {
    std::unordered_map<std::string_view, std::vector<std::uint8_t>> phases;
    for (const auto& [key, run] : run_states)
        if (key.flow == flow_id) phases[key.repo].push_back(phase_of(run));
    const std::vector<std::uint8_t> none;
    std::vector<RepoEntry> out;
    out.reserve(repos.size());
    for (const auto& r : repos) {
        auto it = phases.find(r.path);
        out.push_back(repo_entry(r, statuses, it == phases.end() ? none : it->second));
    }
    return out;
}

struct RepoSidebarProps {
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

class RepoSidebar : public ui::ComponentOf<RepoSidebarProps> {
public:
    ui::Element render() override;
};

// One row: a component of its own, so a change to one repository renders
// that row only.
struct RepoRowProps {
    RepoEntry entry;
    bool on = false;
    ui::Callback<void(std::string)> on_select;

    bool operator==(const RepoRowProps&) const = default;
};

class RepoRow : public ui::ComponentOf<RepoRowProps> {
public:
    ui::Element render() override;
};

// Note text and class word of a phase 1-5 and of a wants value (255 included).
std::string_view phase_note(std::uint8_t phase);
std::string_view phase_word(std::uint8_t phase);
std::string_view wants_note(std::uint8_t wants);
std::string_view wants_word(std::uint8_t wants);

}  // namespace corvane::components::repo_sidebar
