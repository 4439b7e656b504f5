// The workspace screen, headless, over a folder of two real repositories:
// the first refresh picks the one with changes, and its commit flow runs to
// the pull request through the run button and the approval buttons; and a
// running step's output growing in the detail pane.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "components/detail_pane.hpp"
#include "screens/workspace/workspace.hpp"
#include "services/model/store.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace fs = std::filesystem;
namespace components = corvane::components;
namespace store = services::store;
using corvane::screens::workspace::Workspace;
using corvane::screens::workspace::WorkspaceProps;
using nlohmann::json;
using support::FakeModel;
using Reply = support::FakeModel::Reply;
using ui::testing::Harness;

namespace {

// A dark, unpinned screen on `folder` with default model settings.
WorkspaceProps props_for(const support::TempDir& folder) {
    WorkspaceProps props;
    props.workspace = folder.str();
    props.settings = ui::Signal<store::LlmConfig>(store::LlmConfig{});
    props.light = ui::Signal<bool>(false);
    props.theme_pinned = ui::Signal<bool>(false);
    return props;
}

// The screen, reachable from the test once mounted.
class Screen : public Workspace {
public:
    static inline Screen* last = nullptr;
    Screen() { last = this; }
};

TEST(WorkspaceScreen, FirstRefreshPicksTheChangedRepositoryAndItsCommitFlowLands) {
    support::IsolatedEnv env;
    support::TempRepo alpha, beta;
    support::TempDir folder;
    fs::create_directory_symlink(alpha.path(), folder.path() / "alpha");
    fs::create_directory_symlink(beta.path(), folder.path() / "beta");

    // beta looks like GitHub; its pushes go to the bare origin.
    beta.git({"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    beta.git({"remote", "set-url", "--push", "origin", beta.origin().string()});
    beta.write("greet.txt", "hello\n");

    support::FakeCli cli(env.bin());
    cli.on("gh", {"--version"}, "gh version 2.40.0\n")
        .on("gh", {"auth", "status"}, "  ✓ Logged in to github.com account octo\n")
        .on_prefix("gh", {"pr", "create"}, "https://github.com/acme/widget/pull/9\n");
    FakeModel model;
    store::LlmConfig config;
    config.ollama_url = model.url();
    store::save_settings(config);
    model.fallback("/api/tags", Reply::ollama_tags({config.ollama_model}));
    model.queue("/api/chat",
                Reply::ollama_answer(
                    json{{"subject", "feat: greet"}, {"body", "Say hello."}, {"branch", "feat/greet"}}.dump()));
    model.queue("/api/chat",
                Reply::ollama_answer(json{{"title", "Greet people"}, {"body", "Adds a greeting."}}.dump()));

    WorkspaceProps props;
    props.workspace = folder.str();
    props.settings = ui::Signal<store::LlmConfig>(store::LlmConfig{});
    props.light = ui::Signal<bool>(true);
    props.theme_pinned = ui::Signal<bool>(false);
    props.on_change_workspace = [] {};
    Harness h;
    h.mount<Workspace>(props);
    ASSERT_EQ(h.select(".sidebar-row").size(), 2u);

    // The first complete refresh selects beta, the one with changes.
    ASSERT_TRUE(h.run_until([&] { return h.first(".col-title") && h.first(".col-title").text() == "beta"; }, 30000));

    h.click(h.first(".col-head .btn-primary"));
    EXPECT_EQ(props.settings.peek().ollama_url, model.url()) << "the run reloads the model settings";

    std::set<std::string> approved;
    auto all_done = [&] { return h.select(".node-status.status-done").size() == 7; };
    while (!all_done()) {
        ASSERT_TRUE(h.run_until(
            [&] {
                auto b = h.first(".approval-actions .btn-primary");
                return all_done() || (b && !approved.count(h.first(".approval").text() + h.text()));
            },
            60000))
            << h.text();
        if (all_done()) break;
        approved.insert(h.first(".approval").text() + h.text());
        h.click(h.first(".approval-actions .btn-primary"));
    }
    EXPECT_EQ(approved.size(), 4u) << "scan, commit, push and open_pr wait for approval";

    // The commit reached the bare origin on the topic branch, and the pull request was opened.
    auto pushed =
        support::run_sync({"git", "--git-dir", beta.origin().string(), "log", "-1", "--format=%s", "feat/greet"});
    EXPECT_EQ(pushed.out, "feat: greet\n");
    auto creates = cli.calls_of("gh");
    bool opened = false;
    for (const auto& c : creates) opened = opened || (c.args.size() > 1 && c.args[0] == "pr" && c.args[1] == "create");
    EXPECT_TRUE(opened);
    EXPECT_EQ(alpha.git_out({"status", "--porcelain"}), "");
}

// However long the probes take, the rows (name and "…") are the first frame:
// no probe has started before it. git is held until the test lets it go.
TEST(WorkspaceScreen, RowsComeBeforeAnyProbe) {
    support::IsolatedEnv env;
    support::TempRepo repos[3];
    support::TempDir folder;
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) fs::create_directory_symlink(repos[i].path(), folder.path() / names[i]);
    gchar* real = g_find_program_in_path("git");
    ASSERT_TRUE(real);
    const fs::path started = env.root() / "git-started", release = env.root() / "git-release";
    support::write_file(env.bin() / "git", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n"
                                                       "while [ ! -e '{}' ]; do sleep 0.02; done\nexec '{}' \"$@\"\n",
                                                       started.string(), release.string(), real));
    g_free(real);
    fs::permissions(env.bin() / "git", fs::perms::owner_all);

    WorkspaceProps props = props_for(folder);
    Harness h;
    h.mount(ui::child<Screen>(props));
    const std::string first = h.window().patches.at(0);
    for (const char* name : names) EXPECT_NE(first.find(fmt::format("\"{}\"", name)), std::string::npos) << name;
    EXPECT_NE(first.find("\"…\""), std::string::npos);
    EXPECT_EQ(first.find("spinning"), std::string::npos) << "a refresh began before the first frame";

    // The refresh starts after it, and its rows wait with "…".
    auto refreshing = [&] {
        auto b = h.first(".sidebar-actions button");
        return b && b.has_class("spinning");
    };
    ASSERT_TRUE(h.run_until(refreshing, 10000));
    ASSERT_TRUE(h.run_until([&] { return fs::exists(started); }, 10000));
    auto notes = [&] {
        std::vector<std::string> out;
        for (auto& row : h.select(".sidebar-row")) out.push_back(row.children().back().text());
        return out;
    };
    EXPECT_EQ(notes(), (std::vector<std::string>{"…", "…", "…"}));

    support::write_file(release, "");
    ASSERT_TRUE(h.run_until([&] { return !refreshing(); }, 30000));
    for (const auto& n : notes()) EXPECT_NE(n, "…");
}

// A line of a running step's output must reach the page as that line alone,
// and render the detail pane alone: not the screen (whose layout walks every
// sidebar row), the sidebar, the step column or its cards.
TEST(WorkspaceScreen, AnOutputLineRendersOnlyThePaneAndAppendsThatLine) {
    support::IsolatedEnv env;
    support::TempRepo alpha;
    support::TempDir folder;
    fs::create_directory_symlink(alpha.path(), folder.path() / "alpha");
    WorkspaceProps props = props_for(folder);
    Harness h;
    h.mount(ui::child<Screen>(props));
    ASSERT_TRUE(h.run_until(
        [&] {
            auto b = h.first(".sidebar-actions button");
            return b && !b.has_class("spinning");
        },
        30000));

    auto& s = Screen::last->state();
    const std::string path = s.repos.peek().front().path;
    const std::string flow = s.selected_flow.peek();
    const auto* def = s.book.peek().get(flow);
    ASSERT_TRUE(def);
    const services::graph::Graph graph = def->to_graph();
    ASSERT_GE(graph.nodes.size(), 2u);
    const std::string step = graph.nodes[1].id;
    const corvane::screens::workspace::RunKey key{path, flow, ""};
    services::graph::RunState run = services::graph::RunState::fresh(graph);
    run.started = true;
    run.runs[graph.nodes[0].id].status = services::graph::NodeStatus::Done;
    run.runs[step].status = services::graph::NodeStatus::Running;
    run.runs[step].output = "first\n";  // what the step held when it began
    s.selected_repo.set(path);
    s.selected_node.set(step);
    s.run_states.update([&](auto& m) { m[key] = run; });
    s.running.update([&](auto& r) { r.insert(key); });
    h.settle();
    h.take_patches();
    ASSERT_TRUE(h.first("pre.log"));
    EXPECT_EQ(h.first("pre.log").text(), "first\n");

    // The driver's cells, as its line sink writes them.
    const services::driver::RunCells& cells = Screen::last->cells();
    std::string want = "first\n";
    for (std::string line : {"second\n", "<script>window.x=1</script> & \"q\"\n", "fourth"}) {
        const auto before = h.renders_by_type();
        cells.outputs.update([&](services::driver::StepOutputs& o) {
            auto& out = o[key].try_emplace(step, run.runs[step].output).first->second;
            out += line;
        });
        h.settle();
        std::vector<std::string> rendered;
        for (const auto& [type, n] : h.renders_by_type())
            if (auto was = before.find(type); was == before.end() || was->second != n) rendered.push_back(type.name());
        EXPECT_EQ(rendered, std::vector<std::string>{typeid(components::detail_pane::DetailPane).name()})
            << "only the pane renders for a line";
        json ops = json::array();
        for (const auto& p : h.take_patches())
            for (auto& op : json::parse(p)) ops.push_back(op);
        ASSERT_EQ(ops.size(), 1u) << ops.dump();
        EXPECT_EQ(ops[0][0], "p");
        EXPECT_EQ(ops[0][2], line);
        want += line;
    }
    EXPECT_EQ(h.first("pre.log").text(), want);
    EXPECT_TRUE(h.select("pre.log script").empty());
    EXPECT_EQ(h.first(".node-card.node-selected .node-status").text(), "running");

    // The result replaces the streamed lines in the step's record.
    s.run_states.update([&](auto& m) {
        m[key].runs[step].status = services::graph::NodeStatus::Done;
        m[key].runs[step].output = "the outcome";
    });
    cells.outputs.update([&](services::driver::StepOutputs& o) { o.erase(key); });
    h.settle();
    EXPECT_EQ(h.first("pre.log").text(), "the outcome");
}

}  // namespace
