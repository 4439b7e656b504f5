// The repository sidebar: the phase of a run and of several runs, the row
// model from probe results, and the rendered column (head buttons, rows,
// badges, branch line, notes, width, selection, the empty folder).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "components/repo_sidebar.hpp"
#include "services/run/driver.hpp"
#include "ui/testing.hpp"

namespace rs = corvane::components::repo_sidebar;
using services::graph::NodeStatus;
using services::graph::RunState;
using services::probe::RepoStatus;
using services::probe::Wants;
using ui::testing::Harness;

namespace {

// Makes a run with one node per status, keyed n0, n1 and so on; started false gives a run that was
// never begun.
RunState run_of(std::vector<NodeStatus> statuses, bool started = true) {
    RunState r;
    r.started = started;
    for (std::size_t i = 0; i < statuses.size(); ++i) r.runs["n" + std::to_string(i)].status = statuses[i];
    return r;
}

// Key of the run map: repository path, flow id and pull request number (empty for commit_and_pr
// here); the defaulted comparison lets std::map order it.
struct Key {
    std::string repo, flow, pr;
    auto operator<=>(const Key&) const = default;
};

services::store::Repo repo(std::string path) { return services::store::Repo::from_path(path); }

}  // namespace

TEST(RepoSidebar, PhaseOfOneRun) {
    using S = NodeStatus;
    using P = rs::Phase;
    struct Case {
        RunState run;
        rs::Phase phase;
    } cases[] = {
        {run_of({S::Awaiting}, false), P::None},        {run_of({}, true), P::Done},
        {run_of({S::Done, S::Blocked}), P::Done},       {run_of({S::Done, S::Pending}), P::Running},
        {run_of({S::Running, S::Failed}), P::Running},  {run_of({S::Failed, S::Awaiting}), P::NeedsYou},
        {run_of({S::Rejected, S::Skipped}), P::Failed}, {run_of({S::Skipped, S::Pending}), P::NothingToDo},
        {run_of({S::Done, S::Skipped}), P::NothingToDo},
    };
    // Worked cases: a run not started is None whatever its steps, and one started with no steps is
    // Done. Done plus Pending, or Running plus Failed, stays Running. Failed plus Awaiting is
    // NeedsYou. Rejected plus Skipped is Failed. Skipped plus Pending, and Done plus Skipped, give
    // NothingToDo.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rs::phase_of(cases[i].run), cases[i].phase) << i;
}

TEST(RepoSidebar, EntryTakesTheStrongestPhaseOfTheSelectedFlowOnly) {
    using S = NodeStatus;
    using P = rs::Phase;
    // /w/a has two review_and_merge runs, for pull requests 12 and 15, and one commit_and_pr run;
    // /w/b has one run.
    std::map<Key, RunState> runs;
    runs[{"/w/a", "review_and_merge", "12"}] = run_of({S::Failed});
    runs[{"/w/a", "review_and_merge", "15"}] = run_of({S::Awaiting});
    runs[{"/w/a", "commit_and_pr", ""}] = run_of({S::Running});
    runs[{"/w/b", "review_and_merge", "3"}] = run_of({S::Done});
    const std::map<std::string, RepoStatus> none;
    // For review_and_merge the Failed run and the Awaiting run on /w/a combine to NeedsYou; only
    // runs of the named flow count, so "other" gives None.
    EXPECT_EQ(rs::repo_entry(repo("/w/a"), none, runs, "review_and_merge").phase, P::NeedsYou);
    EXPECT_EQ(rs::repo_entry(repo("/w/a"), none, runs, "commit_and_pr").phase, P::Running);
    EXPECT_EQ(rs::repo_entry(repo("/w/a"), none, runs, "other").phase, P::None);
    EXPECT_EQ(rs::repo_entry(repo("/w/b"), none, runs, "review_and_merge").phase, P::Done);

    // strongest_phase ranks Failed above Running, NothingToDo above Done and Done above None; an
    // empty list is None.
    EXPECT_EQ(rs::strongest_phase({P::Failed, P::Running}), P::Failed);
    EXPECT_EQ(rs::strongest_phase({P::Done, P::NothingToDo}), P::NothingToDo);
    EXPECT_EQ(rs::strongest_phase({P::None, P::Done}), P::Done);
    EXPECT_EQ(rs::strongest_phase({}), P::None);
}

TEST(RepoSidebar, EntryFromTheProbe) {
    std::map<std::string, RepoStatus> statuses;
    RepoStatus s;
    s.branch = "main";
    s.changes = 3;
    s.ahead = 2;
    s.behind = 1;
    s.open_prs.resize(2);
    s.forge = services::forge::Forge::github();
    statuses["/w/a"] = s;
    std::map<Key, RunState> runs;
    auto e = rs::repo_entry(repo("/w/a"), statuses, runs, "commit_and_pr");
    EXPECT_EQ(e.name, "a");
    // Three changed files give the summary "3" and the Uncommitted want, though the branch is also
    // ahead, behind and has two open pull requests.
    EXPECT_EQ(e.summary, "3");
    EXPECT_EQ(e.branch, "main");
    EXPECT_EQ(e.ahead, 2u);
    EXPECT_EQ(e.behind, 1u);
    EXPECT_EQ(e.open_pr_count, 2u);
    EXPECT_EQ(e.wants, services::probe::Wants::Uncommitted);
    EXPECT_EQ(e.forge, services::forge::Forge::github());

    // A repository missing from the probe map has no want, no forge and no branch.
    auto u = rs::repo_entry(repo("/w/b"), statuses, runs, "commit_and_pr");
    EXPECT_FALSE(u.wants);
    EXPECT_FALSE(u.forge);
    EXPECT_TRUE(u.branch.empty());
}

namespace {

class Sidebar : public ::testing::Test {
protected:
    // Mounts the sidebar with every callback logging into the fixture, so a test reads what each
    // click triggered.
    void mount(std::vector<rs::RepoEntry> entries, std::optional<std::string> selected = {}, unsigned probing = 0,
               double width = 224) {
        rs::RepoSidebarProps p;
        p.entries = std::move(entries);
        p.selected = std::move(selected);
        p.workspace = "/home/me/work";
        p.probing = probing;
        p.on_select = [this](std::string path) { selected_paths.push_back(path); };
        p.on_refresh = [this] { ++refreshes; };
        p.on_change_workspace = [this] { ++changes; };
        p.on_open_window = [this](std::string path) { opened.push_back(path); };
        p.width = width;
        h.mount<rs::RepoSidebar>(p);
    }
    // Builds an entry named as the store names the path; an entry with a want also gets the
    // no-remote forge, and one without stays unprobed with none.
    static rs::RepoEntry entry(std::string path, std::optional<Wants> wants = std::nullopt) {
        rs::RepoEntry e;
        e.path = path;
        e.name = services::store::Repo::from_path(path).name;
        e.wants = wants;
        if (wants) e.forge = services::forge::Forge::none();
        return e;
    }
    // Selects afresh on each call, so the row reflects the latest render.
    ui::testing::Node row(std::size_t i) { return h.select(".sidebar-list .sidebar-row")[i]; }

    Harness h;
    std::vector<std::string> selected_paths, opened;
    int refreshes = 0, changes = 0;
};

}  // namespace

TEST_F(Sidebar, HeadButtonsAndWidth) {
    mount({}, std::nullopt, 0, 224.0);
    // The width prop becomes an inline pixel width, written without a fraction here and with it
    // for 250.5 below.
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 224px;");
    EXPECT_EQ(h.first(".sidebar-title").text(), "Repositories");
    auto buttons = h.select(".sidebar-actions button.sidebar-switch");
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].text(), "⟳");
    EXPECT_EQ(buttons[0].attr("title"), "Re-check every repository");
    EXPECT_FALSE(buttons[0].has_class("spinning"));
    EXPECT_FALSE(buttons[0].has_attr("disabled"));
    EXPECT_EQ(buttons[1].text(), "⧉");
    EXPECT_EQ(buttons[1].attr("title"), "Open this folder in a new window");
    EXPECT_EQ(buttons[2].text(), "⇄");
    EXPECT_EQ(buttons[2].attr("title"), "Open a different folder in this window");
    EXPECT_EQ(h.first(".sidebar-path").text(), "/home/me/work");
    EXPECT_EQ(h.first(".sidebar-list .sidebar-empty").text(), "No git repositories in this folder.");

    h.click(buttons[0]);
    h.click(buttons[1]);
    h.click(buttons[2]);
    EXPECT_EQ(refreshes, 1);
    // The middle button opens the current workspace folder in a new window, while the third only
    // asks to change folders.
    EXPECT_EQ(opened, std::vector<std::string>{"/home/me/work"});
    EXPECT_EQ(changes, 1);

    Harness g;
    rs::RepoSidebarProps p;
    p.width = 250.5;
    // While probing is non-zero the refresh button carries spinning and is disabled.
    p.probing = 2;
    g.mount<rs::RepoSidebar>(p);
    EXPECT_EQ(g.first(".sidebar").attr("style"), "width: 250.5px;");
    auto refresh = g.first(".sidebar-actions button");
    EXPECT_TRUE(refresh.has_class("spinning"));
    EXPECT_TRUE(refresh.has_attr("disabled"));
}

TEST_F(Sidebar, RowsNotesAndSelection) {
    // The five entries cover no probe yet, clean, uncommitted with a summary, a running phase and
    // a needs-you phase over a failing-checks want.
    auto unprobed = entry("/w/new");
    auto clean = entry("/w/clean", Wants::Clean);
    auto dirty = entry("/w/dirty", Wants::Uncommitted);
    dirty.summary = "3";
    auto running = entry("/w/run", Wants::Clean);
    running.phase = rs::Phase::Running;
    auto waiting = entry("/w/wait", Wants::ChecksFailing);
    waiting.phase = rs::Phase::NeedsYou;
    mount({unprobed, clean, dirty, running, waiting}, std::string("/w/dirty"));

    ASSERT_EQ(h.select(".sidebar-row").size(), 5u);
    struct Want {
        const char* dot;
        const char* note_class;
        const char* note;
    } want[] = {
        {"dot dot-pending", "sidebar-clean", "…"},
        {"dot dot-skipped", "sidebar-note status-skipped", "clean"},
        {"dot dot-awaiting", "sidebar-note status-awaiting", "uncommitted"},
        {"dot dot-running", "sidebar-note status-running", "running"},
        {"dot dot-awaiting", "sidebar-note status-awaiting", "needs you"},
    };
    // The first child of a row is its dot and the last its note; the unprobed row shows an
    // ellipsis of class sidebar-clean instead of a status note.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        auto kids = row(i).children();
        EXPECT_EQ(kids.front().attr("class"), want[i].dot) << i;
        EXPECT_EQ(kids.back().attr("class"), want[i].note_class) << i;
        EXPECT_EQ(kids.back().text(), want[i].note) << i;
    }
    // The unprobed row keeps the names aligned with an empty gap instead of a mark.
    EXPECT_TRUE(row(0).children()[1].has_class("forge-icon-gap"));
    EXPECT_TRUE(row(1).children()[1].has_class("forge-wrap"));
    EXPECT_FALSE(h.select(".sidebar-row")[0].has_class("sidebar-row-on"));
    // Selection matches by path, so only /w/dirty is on, and each row's title is its full path.
    EXPECT_EQ(row(2).attr("class"), "sidebar-row sidebar-row-on");
    EXPECT_EQ(row(2).attr("title"), "/w/dirty");
    EXPECT_EQ(h.select(".sidebar-row-on").size(), 1u);
    // The summary stands before the wants note; a phase hides both.
    auto detail = h.select(".sidebar-detail");
    ASSERT_EQ(detail.size(), 1u);
    // Only the dirty row sets a summary; the waiting and running rows have phases, so no other
    // detail appears.
    EXPECT_EQ(detail[0].text(), "3");

    // The fourth label belongs to /w/run, so its click reports that path.
    h.click(h.select(".sidebar-label")[3]);
    EXPECT_EQ(selected_paths, std::vector<std::string>{"/w/run"});
}

TEST_F(Sidebar, EveryNeedAndPhaseHasItsNoteAndWord) {
    using P = rs::Phase;
    struct Case {
        std::optional<Wants> wants;
        P phase;
        const char* word;
        const char* note;
    } cases[] = {
        {Wants::ReadyToMerge, P::None, "done", "ready to merge"},
        {Wants::ChecksFailing, P::None, "failed", "checks failing"},
        {Wants::Uncommitted, P::None, "awaiting", "uncommitted"},
        {Wants::NeedsPr, P::None, "awaiting", "needs a PR"},
        {Wants::ReleaseDue, P::None, "running", "release due"},
        {Wants::ChecksRunning, P::None, "running", "checks running"},
        {Wants::Clean, P::None, "skipped", "clean"},
        {std::nullopt, P::Running, "running", "running"},
        {Wants::Clean, P::NeedsYou, "awaiting", "needs you"},
        {Wants::ReadyToMerge, P::Done, "done", "done"},
        {std::nullopt, P::NothingToDo, "skipped", "nothing to do"},
        {Wants::Uncommitted, P::Failed, "failed", "failed"},
    };
    std::vector<rs::RepoEntry> entries;
    // Each case gets its own row so one mount checks all twelve; when a phase is set it decides
    // dot and note, otherwise the want does, as the Clean row with NeedsYou shows.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        entries.push_back(entry("/w/r" + std::to_string(i), cases[i].wants));
        entries.back().phase = cases[i].phase;
    }
    mount(entries);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto kids = row(i).children();
        EXPECT_EQ(kids.front().attr("class"), std::string("dot dot-") + cases[i].word) << i;
        EXPECT_EQ(kids.back().attr("class"), std::string("sidebar-note status-") + cases[i].word) << i;
        EXPECT_EQ(kids.back().text(), cases[i].note) << i;
    }
}

TEST_F(Sidebar, BadgesAndBranchLine) {
    auto one = entry("/w/one", Wants::ReadyToMerge);
    one.open_pr_count = 1;
    one.branch = "feature/x";
    one.ahead = 2;
    one.behind = 5;
    auto two = entry("/w/two", Wants::NeedsPr);
    two.open_pr_count = 2;
    two.ahead = 3;  // no branch: only the ahead badge
    auto err = entry("/w/err", Wants::Clean);
    err.open_pr_count = 4;
    err.open_prs_error = "gh: not logged in";
    auto hostile = entry("/w/x", Wants::Clean);
    hostile.name = "<img src=x onerror=alert(1)> \"a\" & b";
    mount({one, two, err, hostile});

    auto badges = h.select(".pr-count-badge");
    // The last entry has no open pull requests and gets no badge, so four rows give three badges.
    ASSERT_EQ(badges.size(), 3u);
    EXPECT_EQ(badges[0].text(), "1 PR");
    EXPECT_EQ(badges[0].attr("title"), "1 open pull request(s) — select this repo, then Review → Merge, to pick one");
    EXPECT_EQ(badges[1].text(), "2 PRs");
    // An error replaces the count with "!" and puts the error text in the title, though a count of
    // 4 is also set.
    EXPECT_EQ(badges[2].attr("class"), "pr-count-badge pr-count-error");
    EXPECT_EQ(badges[2].text(), "!");
    EXPECT_EQ(badges[2].attr("title"), "Couldn't check for open pull requests: gh: not logged in");

    auto lines = h.select(".sidebar-branch");
    // Only rows with a branch or commits ahead or behind get a branch line; the error row and the
    // markup row have neither.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text(), "⑂ feature/x ↑2↓5");
    EXPECT_EQ(h.first(".sync-ahead").attr("title"), "2 commit(s) not pushed");
    EXPECT_EQ(h.first(".sync-behind").attr("title"), "5 commit(s) not pulled");
    // Without a branch only the ahead span is drawn, so the line has a single child and reads
    // "↑3".
    EXPECT_EQ(lines[1].text(), "↑3");
    EXPECT_EQ(lines[1].children().size(), 1u);

    // The markup in the name is shown as text and no img element is created.
    EXPECT_EQ(h.select(".sidebar-label")[3].text(), "<img src=x onerror=alert(1)> \"a\" & b");
    EXPECT_TRUE(h.select("img").empty());
}

TEST(RepoSidebar, KeptRowsMatchEachEntryOnItsOwn) {
    using S = NodeStatus;
    std::map<Key, RunState> runs;
    runs[{"/w/a", "review_and_merge", "12"}] = run_of({S::Failed});
    runs[{"/w/a", "review_and_merge", "15"}] = run_of({S::Awaiting});
    runs[{"/w/a", "commit_and_pr", ""}] = run_of({S::Running});
    runs[{"/w/b", "review_and_merge", "3"}] = run_of({S::Done});
    runs[{"/w/c", "commit_and_pr", ""}] = run_of({S::Done});
    std::map<std::string, RepoStatus> statuses;
    statuses["/w/b"].changes = 2;
    statuses["/w/e"].ahead = 1;
    // Not in path order, and a status of no repository of the folder.
    const std::vector<services::store::Repo> repos = {repo("/w/d"), repo("/w/a"), repo("/w/c"), repo("/w/b")};
    // One SidebarRows is synced three times, once per flow, and after each its rows must equal
    // what repo_entry computes fresh for that flow.
    rs::SidebarRows rows;
    for (const char* flow : {"review_and_merge", "commit_and_pr", "other"}) {
        // The rows keep the given order rather than sorting by path, and the status for /w/e,
        // which has no repository here, adds no row.
        rows.sync(repos, statuses, runs, flow, std::string("/w/c"));
        ASSERT_EQ(rows.size(), repos.size());
        for (std::size_t i = 0; i < repos.size(); ++i) {
            EXPECT_EQ(rows.path(i), repos[i].path);
            EXPECT_EQ(rows.cell(i).peek().entry, rs::repo_entry(repos[i], statuses, runs, flow)) << flow << " " << i;
            // on follows the selected path /w/c, third in the given order.
            EXPECT_EQ(rows.cell(i).peek().on, i == 2) << i;
        }
    }
}

namespace {

// Holds entries and selection as signals so the test can change one and settle, rendering the host
// again.
struct HostProps {
    ui::Signal<std::vector<rs::RepoEntry>> entries;
    ui::Signal<std::optional<std::string>> selected;
    bool operator==(const HostProps&) const = default;
};
// Builds full sidebar props from its signals on each render; picked is static so the test reads it
// after clicks.
class Host : public ui::ComponentOf<HostProps> {
public:
    ui::Element render() override {
        rs::RepoSidebarProps p;
        p.entries = props().entries.get();
        p.selected = props().selected.get();
        p.on_select = [this](std::string path) { picked.push_back(std::move(path)); };
        return ui::child<rs::RepoSidebar>(std::move(p));
    }
    static inline std::vector<std::string> picked;
};

}  // namespace

TEST(RepoSidebar, OneChangedEntryOrSelectionRendersOnlyItsRows) {
    std::vector<rs::RepoEntry> entries;
    for (const char* p : {"/w/a", "/w/b", "/w/c", "/w/d"}) {
        rs::RepoEntry e;
        e.path = p;
        e.name = services::store::Repo::from_path(p).name;
        entries.push_back(e);
    }
    HostProps props{ui::Signal<std::vector<rs::RepoEntry>>(entries),
                    ui::Signal<std::optional<std::string>>(std::string("/w/a"))};
    Harness h;
    h.mount<Host>(props);
    // render_counts gives, per row key, how often each RepoRow has rendered; two snapshots
    // compared show which rows rendered between them.
    auto renders = [&] { return h.render_counts<rs::RepoRow>(); };
    auto rendered_since = [&](const std::map<std::string, std::uint64_t>& before) {
        std::vector<std::string> out;
        for (const auto& [path, n] : renders())
            if (before.at(path) != n) out.push_back(path);
        return out;
    };
    using Paths = std::vector<std::string>;
    auto r = renders();
    ASSERT_EQ(r.size(), 4u);

    // Only the third entry changes, so only its row should render again.
    props.entries.update([](auto& v) {
        v[2].wants = Wants::Uncommitted;
        v[2].summary = "5";
    });
    h.settle();
    EXPECT_EQ(rendered_since(r), Paths{"/w/c"});
    EXPECT_EQ(h.select(".sidebar-row")[2].children().back().text(), "uncommitted");
    EXPECT_EQ(h.select(".sidebar-detail").at(0).text(), "5");

    r = renders();
    props.selected.set(std::string("/w/d"));
    h.settle();
    // Moving the selection renders the row that lost it and the row that gained it, nothing else.
    EXPECT_EQ(rendered_since(r), (Paths{"/w/a", "/w/d"}));
    EXPECT_EQ(h.select(".sidebar-row-on").size(), 1u);
    EXPECT_EQ(h.select(".sidebar-row")[3].attr("class"), "sidebar-row sidebar-row-on");

    // A row that was skipped still selects its own repository.
    Host::picked.clear();
    // /w/b rendered in neither change, yet its label's click still reports /w/b.
    h.click(h.select(".sidebar-label")[1]);
    EXPECT_EQ(Host::picked, Paths{"/w/b"});
}

namespace {

// What the workspace does: its kept rows brought to the probe results, the
// run map, the flow and the selection on each render. With results that name
// their repositories the host passes the cells' versions too, as the
// workspace does, so a result looks at its own row only.
template <class Statuses>
struct KeptProps {
    // Each input is its own signal so one can change while the others keep their value and
    // version.
    ui::Signal<std::vector<services::store::Repo>> repos;
    ui::Signal<Statuses> statuses;
    ui::Signal<std::map<Key, RunState>> runs;
    ui::Signal<std::string> flow;
    ui::Signal<std::optional<std::string>> selected;
    bool operator==(const KeptProps&) const = default;
};
template <class Statuses>
class KeptHost : public ui::ComponentOf<KeptProps<Statuses>> {
public:
    // Only with a StatusMap, whose puts name their repositories, does sync also get the versions
    // of repos and runs; a plain map is synced without them.
    ui::Element render() override {
        const auto& p = this->props();
        if constexpr (std::is_same_v<Statuses, services::driver::StatusMap>)
            rows_->sync(p.repos.get(), p.statuses.get(), p.runs.get(), p.flow.get(), p.selected.get(),
                        {{p.repos.version(), p.runs.version()}});
        else
            rows_->sync(p.repos.get(), p.statuses.get(), p.runs.get(), p.flow.get(), p.selected.get());
        rs::RepoSidebarProps side;
        // The sidebar is handed the shared rows and their layout instead of a list of entries.
        side.rows = rows_;
        side.rows_layout = rows_->layout();
        return ui::child<rs::RepoSidebar>(std::move(side));
    }

private:
    // One SidebarRows lives as long as the host, so its rows are kept across renders and brought
    // up to date by sync.
    std::shared_ptr<rs::SidebarRows> rows_ = std::make_shared<rs::SidebarRows>();
};

}  // namespace

TEST(RepoSidebar, KeptRowsFollowStatusRunsFlowAndSelectionRenderingOnlyTheirRows) {
    using Paths = std::vector<std::string>;
    KeptProps<std::map<std::string, RepoStatus>> props{
        ui::Signal<std::vector<services::store::Repo>>({repo("/w/d"), repo("/w/a"), repo("/w/c"), repo("/w/b")}),
        ui::Signal<std::map<std::string, RepoStatus>>(), ui::Signal<std::map<Key, RunState>>(),
        ui::Signal<std::string>(std::string("review_and_merge")),
        ui::Signal<std::optional<std::string>>(std::string("/w/a"))};
    Harness h;
    h.mount<KeptHost<std::map<std::string, RepoStatus>>>(props);
    std::map<std::string, std::uint64_t> before;
    auto renders = [&] { return h.render_counts<rs::RepoRow>(); };
    // Settles, lists the paths whose render count moved since the last call, then stores the new
    // counts; the first call lists every row.
    auto rendered = [&] {
        h.settle();
        Paths out;
        auto now = renders();
        for (const auto& [path, n] : now)
            if (before[path] != n) out.push_back(path);
        before = now;
        return out;
    };
    auto titles = [&] {
        Paths out;
        for (auto& r : h.select(".sidebar-row")) out.push_back(r.attr("title"));
        return out;
    };
    // The last child of row i is its note.
    auto note = [&](std::size_t i) { return h.select(".sidebar-row")[i].children().back().text(); };
    const Paths order{"/w/d", "/w/a", "/w/c", "/w/b"};
    // The first render draws all four rows in the given order; /w/c has no status yet, so it shows
    // the ellipsis.
    EXPECT_EQ(rendered().size(), 4u);
    EXPECT_EQ(titles(), order);
    EXPECT_EQ(note(2), "…");

    RepoStatus dirty;
    dirty.changes = 3;
    props.statuses.update([&](auto& m) { m["/w/c"] = dirty; });
    EXPECT_EQ(rendered(), Paths{"/w/c"});
    EXPECT_EQ(note(2), "uncommitted");
    EXPECT_EQ(h.select(".sidebar-detail").at(0).text(), "3");

    // The same result again changes nothing.
    props.statuses.update([&](auto& m) { m["/w/c"] = dirty; });
    // The equal result is seen as no change, while five changes instead of three renders /w/c
    // again.
    EXPECT_EQ(rendered(), Paths{});
    dirty.changes = 5;
    props.statuses.update([&](auto& m) { m["/w/c"] = dirty; });
    EXPECT_EQ(rendered(), Paths{"/w/c"});
    EXPECT_EQ(h.select(".sidebar-detail").at(0).text(), "5");

    // A review_and_merge run on /w/b matches the shown flow, so only /w/b renders and reads
    // running.
    props.runs.update([](auto& m) { m[{"/w/b", "review_and_merge", "4"}] = run_of({NodeStatus::Running}); });
    EXPECT_EQ(rendered(), Paths{"/w/b"});
    EXPECT_EQ(note(3), "running");
    props.runs.update([](auto& m) { m[{"/w/b", "commit_and_pr", ""}] = run_of({NodeStatus::Failed}); });
    // A commit_and_pr run does not touch the shown flow, so nothing renders.
    EXPECT_EQ(rendered(), Paths{});

    props.selected.set(std::string("/w/d"));
    // The selection moves from /w/a to /w/d, so exactly those two rows render.
    EXPECT_EQ(rendered(), (Paths{"/w/a", "/w/d"}));
    EXPECT_EQ(h.select(".sidebar-row")[0].attr("class"), "sidebar-row sidebar-row-on");
    EXPECT_EQ(h.select(".sidebar-row-on").size(), 1u);

    props.flow.set(std::string("commit_and_pr"));
    // Switching to commit_and_pr renders /w/b alone: it is the only repository with a run in
    // either flow, and its commit_and_pr run failed.
    EXPECT_EQ(rendered(), Paths{"/w/b"});
    EXPECT_EQ(note(3), "failed");

    // A whole new map: one result changed in place, one gone (unprobed again).
    RepoStatus clean;
    props.statuses.set({{"/w/a", clean}});
    // /w/a gets a clean result and /w/c loses its own, going back to the ellipsis; /w/b keeps its
    // phase and /w/d had none, so neither renders.
    EXPECT_EQ(rendered(), (Paths{"/w/a", "/w/c"}));
    EXPECT_EQ(note(1), "clean");
    EXPECT_EQ(note(2), "…");
    EXPECT_EQ(titles(), order);

    // A new repository takes its place in the folder's order.
    props.repos.update([](auto& v) { v.insert(v.begin() + 2, repo("/w/aa")); });
    h.settle();
    EXPECT_EQ(titles(), (Paths{"/w/d", "/w/a", "/w/aa", "/w/c", "/w/b"}));
    // The neighbours keep their notes after the insert: /w/a stays at index 1 and /w/b moves to
    // index 4.
    EXPECT_EQ(note(1), "clean");
    EXPECT_EQ(note(4), "failed");
    EXPECT_EQ(h.select(".sidebar-row-on").size(), 1u);
}

TEST(RepoSidebar, NamedResultsUpdateTheirRowsAndEveryOtherWriteIsStillSeen) {
    using Paths = std::vector<std::string>;
    using services::driver::StatusMap;
    KeptProps<StatusMap> props{
        ui::Signal<std::vector<services::store::Repo>>({repo("/w/d"), repo("/w/a"), repo("/w/c"), repo("/w/b")}),
        ui::Signal<StatusMap>(), ui::Signal<std::map<Key, RunState>>(),
        ui::Signal<std::string>(std::string("review_and_merge")),
        ui::Signal<std::optional<std::string>>(std::string("/w/a"))};
    Harness h;
    h.mount<KeptHost<StatusMap>>(props);
    std::map<std::string, std::uint64_t> before;
    auto rendered = [&] {
        h.settle();
        auto now = h.render_counts<rs::RepoRow>();
        Paths out;
        for (const auto& [path, n] : now)
            if (before[path] != n) out.push_back(path);
        before = now;
        return out;
    };
    auto note = [&](std::size_t i) { return h.select(".sidebar-row")[i].children().back().text(); };
    // Writes one result through StatusMap::put, which names the path, inside a single signal
    // update.
    auto put = [&](const std::string& path, unsigned changes) {
        RepoStatus s;
        s.changes = changes;
        props.statuses.update([&](StatusMap& m) { m.put(path, s); });
    };
    EXPECT_EQ(rendered().size(), 4u);

    put("/w/c", 3);
    EXPECT_EQ(rendered(), Paths{"/w/c"});
    EXPECT_EQ(note(2), "uncommitted");
    // Several results before one render, and one repeated unchanged.
    put("/w/b", 0);
    put("/w/d", 1);
    put("/w/c", 3);
    // /w/c is put again with the same three changes, so only /w/b and /w/d render.
    EXPECT_EQ(rendered(), (Paths{"/w/b", "/w/d"}));
    EXPECT_EQ(note(3), "clean");
    EXPECT_EQ(note(0), "uncommitted");
    // A result for a folder that has no row is let be.
    put("/w/zz", 2);
    EXPECT_EQ(rendered(), Paths{});

    // The run map written beside a result: both seen.
    props.runs.update([](auto& m) { m[{"/w/b", "review_and_merge", "4"}] = run_of({NodeStatus::Running}); });
    put("/w/a", 0);
    EXPECT_EQ(rendered(), (Paths{"/w/a", "/w/b"}));
    EXPECT_EQ(note(3), "running");
    // /w/a had no result, so its zero changes read clean.
    EXPECT_EQ(note(1), "clean");
    // A result keeps the row's phase.
    put("/w/b", 4);
    EXPECT_EQ(rendered(), Paths{"/w/b"});
    // Four changes would read uncommitted, but the running phase from the review_and_merge run
    // still wins.
    EXPECT_EQ(note(3), "running");

    props.selected.set(std::string("/w/c"));
    EXPECT_EQ(rendered(), (Paths{"/w/a", "/w/c"}));
    EXPECT_EQ(h.select(".sidebar-row")[2].attr("class"), "sidebar-row sidebar-row-on");
    props.flow.set(std::string("commit_and_pr"));
    EXPECT_EQ(rendered(), Paths{"/w/b"});
    // Under commit_and_pr /w/b has no run, so its four changes now show as uncommitted.
    EXPECT_EQ(note(3), "uncommitted");

    // A whole map put in its place, as many writes old as the one shown:
    // its names say nothing of it, yet /w/a reverts and /w/c changes.
    StatusMap other = props.statuses.peek();
    put("/w/a", 6);
    EXPECT_EQ(rendered(), Paths{"/w/a"});
    RepoStatus moved;
    moved.unmerged = 2;
    other.put("/w/c", moved);
    props.statuses.set(std::move(other));
    EXPECT_EQ(rendered(), (Paths{"/w/a", "/w/c"}));
    EXPECT_EQ(note(1), "clean");
    // Two unmerged files on /w/c give the needs-a-PR note.
    EXPECT_EQ(note(2), "needs a PR");

    // More results between two renders than the map keeps names of.
    put("/w/d", 0);
    // The puts alternate /w/b between one change and none and end on 600 % 2 = 0, so it goes from
    // four changes to clean and renders once beside /w/d.
    for (unsigned i = 1; i <= 600; ++i) put("/w/b", i % 2);
    EXPECT_EQ(rendered(), (Paths{"/w/b", "/w/d"}));
    EXPECT_EQ(note(0), "clean");
    EXPECT_EQ(note(3), "clean");
    put("/w/d", 2);
    // After the long burst a single put is still seen on its own row.
    EXPECT_EQ(rendered(), Paths{"/w/d"});
    EXPECT_EQ(note(0), "uncommitted");
}

namespace {

// Row i is `heights[i % size]` high.
struct Heights {
    std::vector<double> of;
    // Row i takes of[i % size], so {30, 50} gives 30 to even rows and 50 to odd ones.
    double operator()(std::size_t i) const { return of[i % of.size()]; }
};

}  // namespace

TEST(RepoSidebar, RowsInViewAreThoseInSightAndAScreenfulEitherSide) {
    struct Case {
        const char* what;
        std::size_t n;
        Heights heights;
        rs::ListView view;
        rs::RowSpan want;
    };
    // view is a scroll top and a viewport height; want is first row, one past the last, pixels
    // above and pixels below. The below figure in the first case matches only if kFirstRows is 80.
    const Case cases[] = {
        {"not measured yet: the first rows", 1000, {{40}}, {0, 0}, {0, rs::kFirstRows, 0, 40.0 * (1000 - 80)}},
        {"a short list: every row", 5, {{40}}, {0, 700}, {0, 5, 0, 0}},
        {"at the top", 1000, {{40}}, {0, 400}, {0, 20, 0, 40.0 * 980}},
        // 4000 - 400 = 3600 is row 90's top; 4000 + 400 + 400 = 4800 ends at row 120
        {"in the middle", 1000, {{40}}, {4000, 400}, {90, 120, 3600, 40.0 * 880}},
        {"a row half above the span is in", 1000, {{40}}, {4020, 400}, {90, 121, 3600, 40.0 * 879}},
        {"rows of two heights", 100, {{30, 50}}, {800, 200}, {15, 30, 590, 40.0 * 70}},
        {"at the end", 100, {{40}}, {3600, 400}, {80, 100, 3200, 0}},
        {"past the end of a list that got shorter", 50, {{40}}, {40000, 400}, {30, 50, 1200, 0}},
        {"no rows", 0, {{40}}, {500, 400}, {0, 0, 0, 0}},
    };
    // Two heights traced: rows pair up at 80 px, row 14 spans 560 to 590 and row 15 590 to 640, so
    // the start 800 − 200 = 600 lands in row 15; the end 800 + 400 = 1200 is row 30's top, which
    // stays out, leaving 35 pairs of 80 below.
    for (const auto& c : cases) {
        const rs::RowSpan got = rs::rows_in_view(c.n, c.heights, c.view);
        // Past the end of 50 rows (2000 px) the view is held at 2000 − 400 = 1600, so the span
        // starts at 1200, row 30, and runs to the last row with nothing below.
        EXPECT_EQ(got.first, c.want.first) << c.what;
        EXPECT_EQ(got.last, c.want.last) << c.what;
        EXPECT_DOUBLE_EQ(got.above, c.want.above) << c.what;
        EXPECT_DOUBLE_EQ(got.below, c.want.below) << c.what;
    }
}

TEST(RepoSidebar, MeasuredHeightsHoldForTheContentAndWidthTheyWereTakenAt) {
    rs::RowHeights h;
    h.reset(4);
    EXPECT_DOUBLE_EQ(h.of(0, 1, 224), 44) << "nothing measured: a two-line row";
    // measured takes row, height, a content version and the list width, and of asks with the same
    // three, returning the measurement only when version and width both match.
    h.measured(0, 30, 7, 224);
    h.measured(1, 50, 8, 224);
    EXPECT_DOUBLE_EQ(h.of(0, 7, 224), 30);
    EXPECT_DOUBLE_EQ(h.of(0, 9, 224), 40) << "the row changed since: the average";
    EXPECT_DOUBLE_EQ(h.of(1, 8, 300), 40) << "the list is wider now";
    EXPECT_DOUBLE_EQ(h.of(2, 1, 224), 40);
    h.measured(0, 60, 9, 224);
    // Row 0 measured again at 60 replaces its 30, so the average becomes (60 + 50) / 2 = 55.
    EXPECT_DOUBLE_EQ(h.of(2, 1, 224), 55) << "a row measured again counts once";
    h.measured(9, 500, 1, 224);
    h.measured(2, 0, 1, 224);
    EXPECT_DOUBLE_EQ(h.of(3, 1, 224), 55) << "no such row, and no height, are left out";
    h.reset(2);
    EXPECT_DOUBLE_EQ(h.of(0, 9, 224), 55) << "another list starts from what this one averaged";
}

TEST_F(Sidebar, AFolderOfThousandsPutsOnlyTheRowsInSightInTheDocument) {
    std::vector<rs::RepoEntry> entries;
    // Two thousand clean entries, far more than fit in the first render.
    for (int i = 0; i < 2000; ++i) entries.push_back(entry("/w/repo-" + std::to_string(10000 + i), Wants::Clean));
    mount(entries);
    auto rows = h.select(".sidebar-list .sidebar-row");
    // Before any measurement the list holds the first kFirstRows rows and reserves 44 px for each
    // of the 1920 rows after them.
    ASSERT_EQ(rows.size(), rs::kFirstRows);
    EXPECT_EQ(rows.front().attr("title"), "/w/repo-10000");
    EXPECT_EQ(rows.front().attr("data-key"), "/w/repo-10000");
    auto list = h.first(".sidebar-list");
    // The list needs a scroll handler so it can swap rows as the user scrolls.
    ASSERT_TRUE(list.has_handler(ui::EventType::Scroll));
    EXPECT_EQ(list.attr("style"), "--above: 0px; --below: " + ui::num(44.0 * 1920) + "px;");

    // The page measures the rows it holds (40 px each), then the user scrolls to row 1000.
    std::vector<std::pair<std::string, double>> sizes;
    for (auto& r : rows) sizes.emplace_back(r.attr("data-key"), 40);
    // scroll takes the list, its scroll top, its height and optional measured sizes by data-key;
    // from the top the span ends at 0 + 400 + 400 = 800, which is twenty 40 px rows.
    h.scroll(list, 0, 400, sizes);
    EXPECT_EQ(h.select(".sidebar-list .sidebar-row").size(), 20u);
    // Unmeasured rows now count at the 40 px average: the span starts at 39600, row 990, and ends
    // at 40800, one past row 1019, leaving 980 rows below.
    h.scroll(list, 40000, 400);
    rows = h.select(".sidebar-list .sidebar-row");
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.front().attr("title"), "/w/repo-10990");
    EXPECT_EQ(h.first(".sidebar-list").attr("style"),
              "--above: " + ui::num(40.0 * 990) + "px; --below: " + ui::num(40.0 * 980) + "px;");

    // A row in sight is still picked by a click.
    h.click(rows[10]);
    ASSERT_EQ(selected_paths.size(), 1u);
    EXPECT_EQ(selected_paths[0], "/w/repo-11000");
}
