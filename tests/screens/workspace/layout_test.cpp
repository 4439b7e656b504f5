// The workspace layout: the divider drag, tab and hide handlers and the
// pull-request pick on the screen's state, then the mounted screen (top bar,
// placeholder, column head, tabs, hidden list and dialogs, the dividers in
// the page) over real repositories and the fake gh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "screens/workspace/layout.hpp"
#include "screens/workspace/workspace.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace ws = corvane::screens::workspace;
namespace store = services::store;
using nlohmann::json;
using ui::testing::Harness;

namespace {

// parse is called with exceptions off, so a malformed file yields a discarded value. The
// comparisons against it then fail instead of throwing.
json stored(const std::string& name) {
    return json::parse(support::read_file(store::data_dir() / name), nullptr, false);
}

class State : public ::testing::Test {
protected:
    // Creates api/.git as an empty directory inside the temporary folder and gives the screen
    // empty settings and unpinned dark-theme cells.
    State() {
        fs::create_directories(folder.path() / "api" / ".git");
        props.workspace = folder.str();
        props.settings = ui::Signal<store::LlmConfig>(store::LlmConfig{});
        props.light = ui::Signal<bool>(false);
        props.theme_pinned = ui::Signal<bool>(false);
    }
    support::IsolatedEnv env;
    support::TempDir folder;
    ws::WorkspaceProps props;
};

}  // namespace

// Mode 1 moves the sidebar (starting at 224, limits 150 to 480); mode 2 moves the middle column
// (starting at 330, limits 220 to 640). Example: mode 1 from 300 to 326.5 gives 224 + 26.5 =
// 250.5. Mode 2 from 600 to 2000 gives 330 + 1400, clamped to 640.
TEST_F(State, DragFollowsThePointerWithinTheLimitsAndSavesOnce) {
    struct Case {
        std::uint8_t mode;
        double x0, x, sidebar, middle;
    } cases[] = {
        {1, 300, 310, 234, 330}, {1, 300, 1000, 480, 330}, {1, 300, 0, 150, 330},   {1, 300, 326.5, 250.5, 330},
        {2, 600, 650, 224, 380}, {2, 600, 2000, 224, 640}, {2, 600, -50, 224, 220},
    };
    for (const auto& c : cases) {
        ws::WorkspaceState s(props);
        ws::drag_begin(s, c.mode, c.x0);
        EXPECT_EQ(s.drag_mode.peek(), c.mode);
        // The intermediate move is followed by the last one; only the start and the final pointer
        // position decide the width.
        ws::drag_move(s, c.x0 + 5);
        ws::drag_move(s, c.x);
        EXPECT_EQ(s.sidebar_width.peek(), c.sidebar) << int(c.mode) << " to " << c.x;
        EXPECT_EQ(s.middle_width.peek(), c.middle) << int(c.mode) << " to " << c.x;
        // Widths are saved only when the drag ends, never on each move.
        EXPECT_FALSE(fs::exists(store::data_dir() / "layout.json")) << "saved while moving";
        ws::drag_end(s);
        EXPECT_EQ(s.drag_mode.peek(), 0);
        EXPECT_EQ(store::load_layout(), (store::Layout{c.sidebar, c.middle}));
        // The file is removed so the next case and the no-drag checks start without a saved
        // layout.
        fs::remove(store::data_dir() / "layout.json");
        // Without a drag, neither a move nor an end does anything.
        ws::drag_move(s, 0);
        ws::drag_end(s);
        EXPECT_EQ(s.sidebar_width.peek(), c.sidebar);
        EXPECT_FALSE(fs::exists(store::data_dir() / "layout.json"));
    }
    // Stored widths outside the limits are used as they are until a drag.
    store::save_layout({90, 900});
    ws::WorkspaceState s(props);
    EXPECT_EQ(s.sidebar_width.peek(), 90);
    EXPECT_EQ(s.middle_width.peek(), 900);
    // A mode 2 drag with no movement still clamps the stored 900 to the 640 limit.
    ws::drag_begin(s, 2, 10);
    ws::drag_move(s, 10);
    EXPECT_EQ(s.middle_width.peek(), 640);
}

TEST_F(State, TabsHideAndShow) {
    ws::WorkspaceState s(props);
    const std::string repo = (folder.path() / "api").string();
    const std::string other = "/elsewhere/web";
    s.selected_repo.set(repo);

    s.selected_pr.set("12");
    // Picking a flow selects its first step, "preflight", and clears the picked pull request.
    ws::pick_flow(s, "review_and_merge");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
    EXPECT_EQ(s.selected_node.peek(), "preflight");
    EXPECT_EQ(s.selected_pr.peek(), "");

    // Hiding a flow that is not selected, or for another repository, moves nothing.
    s.selected_pr.set("12");
    s.selected_node.set("find_pr");
    // The dialog is open so the test can check that any hide closes it.
    s.hide_dialog.set(std::make_pair(repo, std::string("commit_and_pr")));
    ws::hide_flow(s, repo, "commit_and_pr");
    ws::hide_flow(s, other, "review_and_merge");
    EXPECT_EQ(s.selected_flow.peek(), "review_and_merge");
    EXPECT_EQ(s.selected_node.peek(), "find_pr");
    EXPECT_FALSE(s.hide_dialog.peek());
    // The hidden lists are stored per repository path, including a path outside the folder.
    EXPECT_EQ(stored("repo_flows.json"),
              json({{"hidden", {{other, {"review_and_merge"}}, {repo, {"commit_and_pr"}}}}}));

    // Hiding the selected flow moves to the first visible one; the pull request stays.
    ws::show_flow(s, repo, "commit_and_pr");
    ws::hide_flow(s, repo, "review_and_merge");
    EXPECT_EQ(s.selected_flow.peek(), "commit_and_pr");
    EXPECT_EQ(s.selected_node.peek(), "preflight");
    EXPECT_EQ(s.selected_pr.peek(), "12");
    // The last visible one leaves nothing selected.
    ws::hide_flow(s, repo, "commit_and_pr");
    EXPECT_EQ(s.selected_flow.peek(), "");
    EXPECT_EQ(s.selected_node.peek(), "");
    // Each list keeps the order in which flows were hidden.
    EXPECT_EQ(stored("repo_flows.json"),
              json({{"hidden", {{other, {"review_and_merge"}}, {repo, {"review_and_merge", "commit_and_pr"}}}}}));

    // Show does not select; an emptied list leaves the file.
    ws::show_flow(s, repo, "review_and_merge");
    ws::show_flow(s, repo, "commit_and_pr");
    EXPECT_EQ(s.selected_flow.peek(), "");
    // The repository's key is removed once its list is empty, not left as an empty list.
    EXPECT_EQ(stored("repo_flows.json"), json({{"hidden", {{other, {"review_and_merge"}}}}}));
}

// Picking a pull request clears the selected step. While this repository has a running review for
// a picked request, picking another request changes nothing.
TEST_F(State, PickPullRequestRespectsTheReviewLock) {
    ws::WorkspaceState s(props);
    const std::string repo = (folder.path() / "api").string();
    s.selected_repo.set(repo);
    s.selected_flow.set("review_and_merge");
    s.selected_node.set("merge");
    ws::pick_pr(s, "12");
    EXPECT_EQ(s.selected_pr.peek(), "12");
    EXPECT_EQ(s.selected_node.peek(), "");

    s.running.set({ws::RunKey{repo, "review_and_merge", "12"}, ws::RunKey{"/other", "review_and_merge", "15"}});
    // Only the run in this repository with a non-empty pull request counts.
    EXPECT_EQ(ws::running_reviews(s.running.peek(), repo), std::vector<std::string>{"12"});
    s.selected_node.set("merge");
    // 15 is refused because review 12 runs here: the selection and the step stay as they were.
    ws::pick_pr(s, "15");
    EXPECT_EQ(s.selected_pr.peek(), "12");
    EXPECT_EQ(s.selected_node.peek(), "merge");
    ws::pick_pr(s, "12");  // the running one itself stays pickable
    EXPECT_EQ(s.selected_node.peek(), "");

    // A review without a picked pull request locks nothing.
    s.running.set({ws::RunKey{repo, "review_and_merge", ""}});
    ws::pick_pr(s, "15");
    EXPECT_EQ(s.selected_pr.peek(), "15");
}

namespace {

// The mounted screen over a folder of real repositories whose origin reads
// as GitHub; the fake gh lists two open pull requests.
class Screen : public ::testing::Test {
protected:
    // "gh pr view" fails with exit status 1 for any arguments. Any "gh pr list" call returns two
    // open pull requests.
    void SetUp() override {
        gh.on_prefix("gh", {"pr", "view"}, "", "no pull requests found", 1);
        gh.on_prefix("gh", {"pr", "list"},
                     R"([{"number":12,"title":"Tidy","url":"https://github.com/acme/a/pull/12","state":"OPEN"},
                         {"number":15,"title":"More","url":"https://github.com/acme/a/pull/15","state":"OPEN"}])");
    }
    // Makes a real repository with one commit on main and an origin on GitHub. dirty adds one
    // untracked file.
    void add_repo(const std::string& name, bool dirty) {
        fs::path dir = folder.path() / name;
        fs::create_directories(dir);
        support::sh(
            "git init -q -b main && git config user.email t@e.test && git config user.name T && "
            "echo hi > README && git add README && git commit -qm init && "
            "git remote add origin https://github.com/acme/" +
                name + ".git",
            dir.string());
        if (dirty) support::write_file(dir / "new.txt", "x\n");
    }
    void mount() {
        props.workspace = folder.str();
        props.settings = ui::Signal<store::LlmConfig>(store::LlmConfig{});
        props.light = light;
        props.theme_pinned = pinned;
        // back counts requests to change the workspace; opened records the paths asked to open in
        // a new window.
        props.on_change_workspace = [this] { ++back; };
        props.on_open_window = [this](std::string p) { opened.push_back(p); };
        h.mount<ws::Workspace>(props);
    }
    // Waits until the first sidebar action button loses the spinning class, which the tests take
    // as the repository probes having finished.
    bool settled_probes() {
        return h.run_until([&] {
            auto b = h.first(".sidebar-actions button");
            return b && !b.has_class("spinning");
        });
    }
    // Returns a marker naming the selector when nothing matches, so a failed comparison shows
    // which element was missing.
    std::string text(const std::string& css) {
        auto n = h.first(css);
        return n ? n.text() : "<none: " + css + ">";
    }
    // Exact-text match over the selection; returns an empty Node when no element has that label.
    ui::testing::Node button(const std::string& css, const std::string& label) {
        for (auto n : h.select(css))
            if (n.text() == label) return n;
        return {};
    }

    support::IsolatedEnv env;
    support::FakeCli gh{env.bin(), {"gh"}};
    support::TempDir folder;
    ui::Signal<bool> light{false};
    ui::Signal<bool> pinned{false};
    ws::WorkspaceProps props;
    Harness h;
    int back = 0;
    std::vector<std::string> opened;
};

}  // namespace

// The folder is empty, so the placeholder shows with one divider and no graph column.
TEST_F(Screen, TopBarPlaceholderAndModelDialog) {
    mount();
    EXPECT_EQ(text(".screen .topbar .topbar-brand"), "Corvane");
    EXPECT_EQ(text(".topbar-title .topbar-path"), folder.str());
    auto right = h.select(".topbar-right button");
    ASSERT_EQ(right.size(), 3u);
    EXPECT_EQ(right[0].text(), "Setup");
    EXPECT_EQ(right[1].text(), "qwen2.5-coder:14b");
    EXPECT_EQ(right[2].text(), "Light");
    // Every top-bar button has exactly the ghost classes.
    for (auto b : right) EXPECT_EQ(b.attr("class"), "btn btn-ghost");

    EXPECT_EQ(text(".body .placeholder .placeholder-title"), "Pick a repository");
    EXPECT_EQ(text(".placeholder-sub"), "0 found in this folder. Selecting one shows the flow it will run.");
    EXPECT_FALSE(h.first(".graph-col"));
    EXPECT_EQ(h.select(".body .divider").size(), 1u);

    // The theme button sets both light and pinned, and its label flips to "Dark".
    h.click(right[2]);
    EXPECT_TRUE(light.peek());
    EXPECT_TRUE(pinned.peek());
    EXPECT_EQ(h.select(".topbar-right button")[2].text(), "Dark");

    h.click(h.select(".topbar-right button")[1]);
    ASSERT_TRUE(h.first(".modal-backdrop .modal"));
    EXPECT_EQ(text(".modal-head span"), "Model provider");
    h.click(h.first(".modal-close"));
    EXPECT_FALSE(h.first(".modal-backdrop"));

    // The second sidebar action opens the folder in a new window; the third asks once to change
    // the workspace.
    h.click(h.select(".sidebar-actions button")[1]);
    h.click(h.select(".sidebar-actions button")[2]);
    EXPECT_EQ(opened, std::vector<std::string>{folder.str()});
    EXPECT_EQ(back, 1);
}

// api is dirty and web is clean with a stored base of develop, so api is picked and web shows its
// own base.
TEST_F(Screen, ColumnHeadTabsAndHiddenFlows) {
    add_repo("api", true);
    add_repo("web", false);
    store::RepoBases bases;
    bases.set((folder.path() / "web").string(), "develop");
    store::save_repo_bases(bases);
    mount();
    ASSERT_TRUE(settled_probes());
    // The dirty repository is picked by the first refresh.
    ASSERT_TRUE(h.run_until([&] { return text(".col-title") == "api"; }));
    EXPECT_EQ(h.first(".col-title").attr("title"), "api");
    EXPECT_EQ(h.first(".col-sub").attr("title"), (folder.path() / "api").string());
    EXPECT_EQ(text(".col-sub .col-branch"), "⑂ main");
    EXPECT_FALSE(h.first(".col-release"));
    EXPECT_TRUE(h.first(".col-head .forge-wrap svg.forge-github"));
    // 330px is the middle column's default width, the same one the drag cases start from.
    EXPECT_EQ(h.first(".graph-col").attr("style"), "width: 330px;");
    auto ghost = h.select(".col-head button.btn-ghost");
    ASSERT_EQ(ghost.size(), 2u);
    EXPECT_EQ(ghost[0].text(), "Branches");
    EXPECT_EQ(ghost[0].attr("title"), "Local branches, and whether their pull request landed");
    EXPECT_EQ(ghost[1].text(), "Base: auto");
    EXPECT_EQ(ghost[1].attr("title"), "Which branch this repository's pull requests target");
    EXPECT_EQ(text(".col-head .btn-primary"), "Commit 1 file");
    // The default tab has seven step cards, and a second divider appears with the detail column.
    EXPECT_EQ(h.select(".col-scroll .node-card").size(), 7u);
    EXPECT_EQ(h.select(".body .divider").size(), 2u);
    EXPECT_TRUE(h.first(".body .detail-col"));

    // Another tab: its steps, the open pull requests, a row picks one.
    h.click(button(".flow-tab-main", "Review → Merge"));
    EXPECT_EQ(text(".flow-tab-on .flow-tab-main"), "Review → Merge");
    EXPECT_EQ(text(".pr-list-head"), "2 open pull requests");
    // Without a picked pull request the primary button cannot start a review. A title click on the
    // second row picks #15.
    EXPECT_EQ(text(".col-head .btn-primary"), "No pull request");
    h.click(h.select(".pr-list .pr-title")[1]);
    EXPECT_EQ(text(".pr-list-item-on .pr-number"), "#15");
    EXPECT_EQ(text(".col-head .btn-primary"), "Review #15");

    // Hide it: the dialog names the flow and the repository; Cancel keeps it.
    h.click(h.select(".flow-tab-hide")[1]);
    // Only the first 50 bytes of the note are compared.
    EXPECT_EQ(text(".modal-body .field-note").substr(0, 50), "\"Review → Merge\" will no longer show as a tab fo");
    h.click(button(".modal .btn", "Cancel"));
    EXPECT_FALSE(h.first(".modal-backdrop"));
    h.click(h.select(".flow-tab-hide")[1]);
    h.click(button(".modal .btn", "Hide"));
    EXPECT_FALSE(h.first(".modal-backdrop"));
    EXPECT_EQ(h.select(".flow-tab").size(), 1u);
    EXPECT_EQ(text(".flow-tab-on .flow-tab-main"), "Commit → PR");
    EXPECT_EQ(text(".flow-tab-hidden-count"), "1 hidden");
    // The hidden list stays closed until its count is clicked.
    EXPECT_FALSE(h.first(".hidden-flows"));
    EXPECT_EQ(stored("repo_flows.json"),
              json({{"hidden", {{(folder.path() / "api").string(), {"review_and_merge"}}}}}));

    // The other repository keeps both tabs and shows its own base.
    h.click(h.select(".sidebar-row")[1]);
    EXPECT_EQ(text(".col-title"), "web");
    EXPECT_EQ(h.select(".flow-tab").size(), 2u);
    EXPECT_FALSE(h.first(".flow-tab-hidden-count"));
    // The second repository's base button reads its stored base of develop.
    EXPECT_EQ(h.select(".col-head button.btn-ghost")[1].text(), "Base: develop");

    h.click(h.select(".sidebar-row")[0]);
    h.click(h.first(".flow-tab-hidden-count"));
    ASSERT_TRUE(h.first(".graph-col .hidden-flows"));
    EXPECT_EQ(text(".hidden-flow-label"), "Review → Merge");
    h.click(button(".hidden-flow .btn", "Show"));
    EXPECT_EQ(h.select(".flow-tab").size(), 2u);
    EXPECT_EQ(text(".flow-tab-on .flow-tab-main"), "Commit → PR");  // show does not select
    EXPECT_EQ(stored("repo_flows.json"), json({{"hidden", json::object()}}));
}

// The first divider from 230 to 260.25 gives 224 + 30.25 = 254.25. Moving to 5000 clamps to 480.
// Mouseup saves {480, 330}. The second divider from 900 to 0 clamps to 220, and leaving the body
// ends that drag and saves too.
TEST_F(Screen, DividersInThePage) {
    add_repo("api", true);
    mount();
    ASSERT_TRUE(settled_probes());
    ASSERT_TRUE(h.run_until([&] { return bool(h.first(".graph-col")); }));
    auto body = h.first(".screen .body");
    auto dividers = h.select(".body .divider");
    ASSERT_EQ(dividers.size(), 2u);

    h.mousedown(dividers[0], 230);
    EXPECT_EQ(h.first(".screen .body").attr("class"), "body body-dragging");
    h.mousemove(h.first(".sidebar-list"), 260.25);  // moves anywhere over the body count
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 254.25px;");
    h.mousemove(body, 5000);
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 480px;");
    EXPECT_FALSE(fs::exists(store::data_dir() / "layout.json"));
    h.mouseup(h.first(".screen .body"), 5000);
    EXPECT_EQ(h.first(".screen .body").attr("class"), "body");
    EXPECT_EQ(store::load_layout(), (store::Layout{480, 330}));

    h.mousedown(h.select(".body .divider")[1], 900);
    h.mousemove(h.first(".screen .body"), 0);
    EXPECT_EQ(h.first(".graph-col").attr("style"), "width: 220px;");
    h.mouseleave(h.first(".screen .body"));
    EXPECT_EQ(h.first(".screen .body").attr("class"), "body");
    EXPECT_EQ(store::load_layout(), (store::Layout{480, 220}));
}

namespace {

// The screen, reachable from the test once mounted.
class ReachableScreen : public ws::Workspace {
public:
    // Set in the constructor, so it points at the most recently mounted screen and lets the test
    // reach its state.
    static inline ReachableScreen* last = nullptr;
    ReachableScreen() { last = this; }
};

}  // namespace

// The review flow is rewritten to a single ungated step that runs `true`. Review 12 failed while
// review 15 runs in the same repository.
TEST_F(Screen, RetryOfAFinishedReviewWaitsForTheRunningOne) {
    services::flowdef::FlowBook book = services::flowdef::FlowBook::defaults();
    auto step = services::flowdef::NodeDef::from_catalogue("hold", "run_script");
    step.config["command"] = "true";
    step.gated = false;
    book.get("review_and_merge")->node = {step};
    book.save();
    add_repo("api", false);
    props.workspace = folder.str();
    props.settings = ui::Signal<store::LlmConfig>(store::LlmConfig{});
    props.light = light;
    props.theme_pinned = pinned;
    h.mount(ui::child<ReachableScreen>(props));
    ASSERT_TRUE(settled_probes());
    ws::Workspace& screen = *ReachableScreen::last;
    ws::WorkspaceState& s = screen.state();

    const std::string repo = (folder.path() / "api").string();
    const ws::RunKey finished{repo, "review_and_merge", "12"};
    services::graph::RunState failed;
    failed.started = true;
    failed.runs["hold"].status = services::graph::NodeStatus::Failed;
    s.run_states.set({{finished, failed}});
    s.running.set({ws::RunKey{repo, "review_and_merge", "15"}});
    s.selected_repo.set(repo);
    s.selected_flow.set("review_and_merge");
    s.selected_pr.set("12");
    h.settle();

    // Builds the view and handlers the way the screen does and calls the step's retry handler
    // directly, with the Untracked guard held while the view is computed.
    auto retry = [&] {
        ui::internal::Untracked quiet;
        auto view = ws::compute_view(s, screen.props());
        ws::make_handlers(screen, view).on_retry("hold");
    };
    retry();
    h.settle();
    // The retry was held back: the step stays Failed, only review 15 is running, and the primary
    // button is disabled.
    EXPECT_EQ(s.run_states.peek().at(finished).runs.at("hold").status, services::graph::NodeStatus::Failed);
    EXPECT_EQ(s.running.peek().size(), 1u);
    EXPECT_EQ(text(".col-head .btn-primary"), "Review #12 again");
    EXPECT_TRUE(h.first(".col-head .btn-primary").has_attr("disabled"));

    // Once the other review is over, the retry runs the step again.
    s.running.set({});
    // With no other review running, the same retry starts the run and the step ends Done.
    retry();
    ASSERT_TRUE(h.run_until(
        [&] {
            return s.running.peek().empty() &&
                   s.run_states.peek().at(finished).runs.at("hold").status == services::graph::NodeStatus::Done;
        },
        20000));
}

// Setup replaces the whole screen. Renaming the flow and pressing Done brings the screen back with
// the selected tab showing the new name.
TEST_F(Screen, FlowEditorReplacesTheScreenAndItsEditsReachTheTabs) {
    add_repo("api", true);
    mount();
    ASSERT_TRUE(settled_probes());
    ASSERT_TRUE(h.run_until([&] { return text(".col-title") == "api"; }));
    h.click(button(".topbar-right button", "Setup"));
    EXPECT_EQ(text(".topbar-brand"), "Setup");
    EXPECT_FALSE(h.first(".graph-col"));
    h.input(h.first("input.flow-name"), "Ship it");
    h.click(button(".topbar-right button", "Done"));
    EXPECT_EQ(text(".topbar-brand"), "Corvane");
    EXPECT_TRUE(h.first(".graph-col"));
    EXPECT_EQ(text(".flow-tab-on .flow-tab-main"), "Ship it");
}
