// The step card: class words by selection and status, tags, the deps line,
// status label, summary, and the click that selects the step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/node_card.hpp"
#include "services/model/flowdef.hpp"
#include "ui/testing.hpp"

using corvane::components::node_card::NodeCard;
using corvane::components::node_card::NodeCardProps;
using services::graph::NodeSpec;
using services::graph::NodeStatus;
using ui::testing::Harness;

namespace {

// Builds a step whose title and subtitle come from its id; gated, model and deps default to off
// and empty.
NodeSpec spec(std::string id, bool gated = false, bool model = false, std::vector<std::string> deps = {}) {
    NodeSpec s;
    s.id = id;
    s.title = "Title of " + id;
    s.subtitle = "Sub of " + id;
    s.gated = gated;
    s.model = model;
    s.deps = std::move(deps);
    return s;
}

}  // namespace

// Each case gives status, selection and gating, then the expected class words, gate tag text,
// status label and the status word used in the status- and dot- classes.
TEST(NodeCard, ClassesGateTagAndStatusByState) {
    struct Case {
        NodeStatus status;
        bool selected;
        bool gated;
        const char* classes;
        const char* gate;  // "" for none
        const char* label;
        const char* word;
    } cases[] = {
        {NodeStatus::Awaiting, true, true, "node-card node-selected node-awaiting", "⏸ needs you", "needs approval",
         "awaiting"},
        {NodeStatus::Awaiting, false, false, "node-card node-awaiting", "⏸ needs you", "needs approval", "awaiting"},
        {NodeStatus::Pending, true, true, "node-card node-selected", "gated", "pending", "pending"},
        {NodeStatus::Done, false, true, "node-card", "gated", "done", "done"},
        {NodeStatus::Running, false, false, "node-card", "", "running", "running"},
        {NodeStatus::Skipped, false, false, "node-card", "", "skipped", "skipped"},
        {NodeStatus::Failed, false, false, "node-card", "", "failed", "failed"},
        {NodeStatus::Rejected, false, true, "node-card", "gated", "rejected", "rejected"},
        {NodeStatus::Blocked, false, false, "node-card", "", "blocked", "blocked"},
    };
    for (const auto& c : cases) {
        Harness h;
        // Every case mounts with an empty summary and no pick handler, so only status, selection
        // and the gated flag vary.
        h.mount<NodeCard>({spec("push", c.gated), c.status, "", c.selected, {}});
        auto card = h.first("div");
        // Only Awaiting adds node-awaiting and only selection adds node-selected; every other
        // status leaves plain node-card.
        EXPECT_EQ(card.attr("class"), c.classes) << c.label;
        auto gates = h.select(".node-head .tag-gate");
        // An awaiting step shows "⏸ needs you" even when not gated, while the other statuses show
        // "gated" only for gated steps.
        if (*c.gate) {
            ASSERT_EQ(gates.size(), 1u) << c.label;
            EXPECT_EQ(gates[0].text(), c.gate);
            // tag-gate-live is on exactly when the step awaits.
            EXPECT_EQ(gates[0].has_class("tag-gate-live"), c.status == NodeStatus::Awaiting);
        } else {
            EXPECT_TRUE(gates.empty()) << c.label;
        }
        EXPECT_EQ(h.first(".node-status").attr("class"), std::string("node-status status-") + c.word);
        EXPECT_EQ(h.first(".node-status").text(), c.label);
        EXPECT_EQ(h.first(".node-head .dot").attr("class"), std::string("dot dot-") + c.word);
    }
}

TEST(NodeCard, TextsTagsDepsSummaryAndClick) {
    auto book = services::flowdef::FlowBook::defaults();
    // Takes a real step from the built-in commit_and_pr flow so the deps line reflects that flow's
    // own dependencies.
    auto graph = book.get("commit_and_pr")->to_graph();
    NodeSpec open_pr;
    for (const auto& n : graph.nodes)
        if (n.id == "open_pr") open_pr = n;
    ASSERT_EQ(open_pr.id, "open_pr");

    std::vector<std::string> picked;
    Harness h;
    h.mount<NodeCard>({open_pr, NodeStatus::Done, "opened #12", false,
                       [&](std::string id) { picked.push_back(id); }});
    EXPECT_EQ(h.first(".node-title").text(), open_pr.title);
    EXPECT_EQ(h.first(".node-sub").text(), open_pr.subtitle);
    // Deps follow the word "after", joined by a comma and a space in the order the spec holds
    // them.
    EXPECT_EQ(h.first(".node-deps").text(), "after push, draft_pr");
    EXPECT_EQ(h.first(".node-summary").text(), "opened #12");
    // A step without the model flag gets the "code" tag of class tag-det.
    EXPECT_EQ(h.first(".tag-det").text(), "code");
    // A click inside the card reports the step's id to the pick handler.
    h.click(h.first(".node-title"));
    EXPECT_EQ(picked, std::vector<std::string>{"open_pr"});

    Harness m;
    // A model step with no deps and an empty summary shows the model tag but neither the deps line
    // nor the summary; the status line stays.
    m.mount<NodeCard>({spec("draft", false, true), NodeStatus::Pending, "", false, {}});
    EXPECT_EQ(m.first(".tag-model").text(), "model");
    EXPECT_TRUE(m.first(".tag-model").has_class("tag"));
    EXPECT_FALSE(m.first(".tag-det"));
    EXPECT_FALSE(m.first(".node-deps"));
    EXPECT_FALSE(m.first(".node-summary"));
    EXPECT_TRUE(m.first(".node-status"));

    // Outside text (a step's summary, a title from the flow book) stays text.
    Harness x;
    NodeSpec hostile = spec("x");
    hostile.title = "<img src=x onerror=alert(1)>";
    // The markup in title and summary must come back unchanged from text() with no img element
    // created.
    x.mount<NodeCard>({hostile, NodeStatus::Done, "a & \"b\" <b>", false, {}});
    EXPECT_EQ(x.first(".node-title").text(), "<img src=x onerror=alert(1)>");
    EXPECT_TRUE(x.select("img").empty());
    EXPECT_EQ(x.first(".node-summary").text(), "a & \"b\" <b>");
}
