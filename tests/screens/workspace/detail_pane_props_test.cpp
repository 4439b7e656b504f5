// What the workspace gives its detail pane: the shown step, its record (or a
// pending one) and which artifact is shown under "Diff".
#include <gtest/gtest.h>

#include "screens/workspace/detail_pane_props.hpp"

namespace ws = corvane::screens::workspace;
namespace graph = services::graph;

namespace {

// The title is the id, and produces lists the artifact names the step writes.
graph::NodeSpec node(std::string id, std::vector<std::string> produces) {
    graph::NodeSpec n;
    n.id = std::move(id);
    n.title = n.id;
    n.produces = std::move(produces);
    return n;
}

// Only diff ("D") and pr_diff ("P") exist as artifacts, and only scan has a record.
TEST(DetailProps, ShownStepRecordAndDiff) {
    ws::WorkspaceView v;
    v.graph.nodes = {node("scan", {"branch", "diff"}), node("fetch", {"pr_stat", "pr_diff"}),
                     node("merge", {"merge_output"}), node("push", {"push_output"})};
    v.current_run.artifacts = {{"diff", "D"}, {"pr_diff", "P"}};
    graph::NodeRun done;
    done.status = graph::NodeStatus::Done;
    done.output = "ok";
    v.current_run.runs["scan"] = done;
    v.current_key = ws::RunKey{"/r", "f", ""};
    const ui::Signal<ws::StepOutputs> outputs;

    // Each row names the shown step, whether its spec is found in the graph, and the diff expected
    // under "Diff".
    struct Case {
        const char* shown;
        bool spec;
        std::optional<std::string> diff;
    } cases[] = {
        {"scan", true, "D"},          {"fetch", true, "P"},          {"merge", true, "P"},
        {"push", true, std::nullopt}, {"nope", false, std::nullopt},
    };
    // Every case passes light as true and checks that light, the outputs cell and the run key pass
    // through unchanged.
    for (const auto& c : cases) {
        v.shown_node = c.shown;
        auto p = ws::detail_pane_props(v, {}, outputs, true);
        EXPECT_EQ(p.spec.has_value(), c.spec) << c.shown;
        EXPECT_EQ(p.diff, c.diff) << c.shown;
        EXPECT_TRUE(p.light);
        EXPECT_EQ(p.outputs, outputs) << "the screen's cell itself";
        EXPECT_EQ(p.run_key, v.current_key);
    }
    v.shown_node = "scan";
    EXPECT_EQ(ws::detail_pane_props(v, {}, outputs, false).run, done);
    v.shown_node = "push";
    // push has no record, so the pane gets a default NodeRun, the pending one.
    EXPECT_EQ(ws::detail_pane_props(v, {}, outputs, false).run, graph::NodeRun{});
    // A step whose own diff artifact is missing shows none, not another one.
    v.current_run.artifacts.erase("diff");
    v.shown_node = "scan";
    // With diff erased, scan shows nothing, even though pr_diff ("P") still exists.
    EXPECT_EQ(ws::detail_pane_props(v, {}, outputs, false).diff, std::nullopt);
}

}  // namespace
