// The step column: one card per step of the shown run, the shown step, and
// the footer once a finished run has a pull-request address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/step_column.hpp"
#include "services/model/flowdef.hpp"
#include "ui/testing.hpp"

namespace sc = corvane::components::step_column;
using services::graph::Graph;
using services::graph::NodeStatus;
using services::graph::RunState;
using ui::testing::Harness;

namespace {

// The graph of the default "review_and_merge" flow; the get() result is used without a check, so
// that flow must be among the defaults.
Graph review_graph() { return services::flowdef::FlowBook::defaults().get("review_and_merge")->to_graph(); }

// A started run with every node Done except the last, which gets `last`; pr_url is set only for a
// non-empty url, so "" means no address.
RunState finished(const Graph& g, NodeStatus last, std::string url) {
    RunState r = RunState::fresh(g);
    r.started = true;
    for (const auto& n : g.nodes) r.runs[n.id].status = NodeStatus::Done;
    r.runs[g.nodes.back().id].status = last;
    if (!url.empty()) r.artifacts["pr_url"] = url;
    return r;
}

// The column's props for a run, as the workspace makes them.
sc::StepColumnProps props_of(const Graph& g, const RunState& run, std::string shown = "",
                             ui::Callback<void(std::string)> on_select = {}) {
    // Props in aggregate order: graph, step marks, footer link, the shown step id and the select
    // callback.
    return {g, sc::step_marks(run), sc::footer_link(g, run), std::move(shown), std::move(on_select)};
}

}  // namespace

// shown_step returns the wanted id when it names a node of the graph, and otherwise the fallback;
// for an empty graph that is "".
TEST(StepColumn, ShownStepAndFooterRule) {
    const Graph g = review_graph();
    ASSERT_GE(g.nodes.size(), 3u);
    EXPECT_EQ(sc::shown_step(g, g.nodes[1].id, "root"), g.nodes[1].id);
    EXPECT_EQ(sc::shown_step(g, "push", "root"), "root");  // a step of another flow
    EXPECT_EQ(sc::shown_step(Graph{}, "x", ""), "");

    const std::string url = "https://example.test/pull/4";
    // The footer needs a started run, a record for every node, a last step that is Done or
    // Blocked, and a non-empty pr_url.
    struct Case {
        RunState run;
        bool shown;
        const char* what;
    } cases[] = {
        {finished(g, NodeStatus::Done, url), true, "all done"},
        {finished(g, NodeStatus::Blocked, url), true, "stopped at a failure"},
        {finished(g, NodeStatus::Awaiting, url), false, "last step awaits"},
        {finished(g, NodeStatus::Running, url), false, "last step runs"},
        {finished(g, NodeStatus::Pending, url), false, "last step pending"},
        {finished(g, NodeStatus::Done, ""), false, "no address"},
        {RunState{}, false, "no run"},
    };
    // An earlier Failed step with a Blocked last step still shows the footer.
    cases[1].run.runs[g.nodes[1].id].status = NodeStatus::Failed;
    RunState not_started = finished(g, NodeStatus::Done, url);
    not_started.started = false;
    RunState missing = finished(g, NodeStatus::Done, url);
    // One node without a record hides the footer.
    missing.runs.erase(g.nodes[0].id);
    for (const auto& c : cases) EXPECT_EQ(sc::footer_link(g, c.run).has_value(), c.shown) << c.what;
    EXPECT_FALSE(sc::footer_link(g, not_started));
    EXPECT_FALSE(sc::footer_link(g, missing));
    EXPECT_EQ(sc::footer_link(g, cases[0].run), url);
}

// Node 1 loses its record, so its card reads "pending" and no footer appears. Node 2 is the shown
// step and is the only card marked selected. Clicking a title passes that node's id to on_select.
TEST(StepColumn, CardsFooterAndSelect) {
    const Graph g = review_graph();
    RunState run = finished(g, NodeStatus::Done, "https://example.test/pull/4");
    run.runs[g.nodes[0].id].summary = "found #4";
    run.runs.erase(g.nodes[1].id);  // no record: shown as pending

    std::vector<std::string> picked;
    Harness h;
    h.mount<sc::StepColumn>(props_of(g, run, g.nodes[2].id, [&](std::string id) { picked.push_back(id); }));
    auto cards = h.select(".col-scroll .node-card");
    ASSERT_EQ(cards.size(), g.nodes.size());
    EXPECT_EQ(h.select(".node-title")[0].text(), g.nodes[0].title);
    EXPECT_EQ(h.select(".node-status")[0].text(), "done");
    EXPECT_EQ(h.select(".node-status")[1].text(), "pending");
    EXPECT_EQ(h.first(".node-summary").text(), "found #4");
    EXPECT_EQ(h.select(".node-selected").size(), 1u);
    EXPECT_TRUE(cards[2].has_class("node-selected"));
    EXPECT_FALSE(h.first(".footer"));  // one step has no record yet

    h.click(h.select(".node-title")[1]);
    EXPECT_EQ(picked, std::vector<std::string>{g.nodes[1].id});

    // A Skipped step counts as finished, so the footer now appears, with no step shown.
    run.runs[g.nodes[1].id].status = NodeStatus::Skipped;
    Harness f;
    f.mount<sc::StepColumn>(props_of(g, run));
    auto footer = f.first("div.footer.footer-ok");
    ASSERT_TRUE(footer);
    auto link = f.first(".footer a.footer-link");
    EXPECT_EQ(link.attr("href"), "https://example.test/pull/4");
    EXPECT_EQ(link.attr("target"), "_blank");
    EXPECT_EQ(link.text(), "https://example.test/pull/4");
    EXPECT_TRUE(f.select(".node-selected").empty());
    // The footer follows the list, outside its scroll area.
    EXPECT_EQ(f.first(".col-scroll").parent().impl, footer.parent().impl);

    // An address that is not a web address is shown, never made a link target.
    run.artifacts["pr_url"] = "javascript:alert(1)";
    Harness x;
    x.mount<sc::StepColumn>(props_of(g, run));
    EXPECT_EQ(x.first(".footer-link").text(), "javascript:alert(1)");
    EXPECT_FALSE(x.first(".footer-link").has_attr("href"));

    Harness empty;
    // With no steps, the column still renders its empty scroll area.
    empty.mount<sc::StepColumn>({Graph{}, {}, std::nullopt, "", {}});
    EXPECT_TRUE(empty.select(".node-card").empty());
    EXPECT_TRUE(empty.first(".col-scroll"));
}
