// The flow graph: levels, placement and the drawn SVG, from small flows
// whose coordinates are worked out by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "components/dag_view.hpp"
#include "ui/testing.hpp"

namespace dv = corvane::components::dag_view;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using ui::testing::Harness;

namespace {

// Builds a catalogue step with the given id and catalogue key, then sets its dependencies. With no
// deps given the step is a root.
NodeDef step(std::string id, std::string key, std::vector<std::string> deps = {}) {
    NodeDef n = NodeDef::from_catalogue(std::move(id), std::move(key));
    n.deps = std::move(deps);
    return n;
}

// Wraps steps in a flow with a fixed id and label, so only the steps differ between cases.
FlowDef flow_of(std::vector<NodeDef> nodes) {
    FlowDef f;
    f.id = "f";
    f.label = "F";
    f.node = std::move(nodes);
    return f;
}

// Expected top-left corner of one placed box.
struct Box {
    std::string id;
    double x, y;
};

// One layout case: the flow, the boxes in the order layout places them, and the expected canvas
// size.
struct Case {
    const char* name;
    FlowDef flow;
    std::vector<Box> boxes;  // in placed order
    double width, height;
};

// Mounts the view in a harness and records every id the view reports through on_select, in click
// order.
class Drawn : public ::testing::Test {
protected:
    Harness& mount(FlowDef f, std::string selected = "") {
        dv::DagViewProps p;
        p.flow = std::move(f);
        p.selected = std::move(selected);
        p.on_select = [this](std::string id) { clicked.push_back(std::move(id)); };
        h.mount<dv::DagView>(std::move(p));
        return h;
    }
    // Finds the first group whose second child has the given text, which the tests use as a step's
    // title. When none matches it returns an empty node, so callers can test the result as false.
    ui::testing::Node node(const std::string& title) {
        for (auto g : h.select("g"))
            if (g.children().size() > 1 && g.children()[1].text() == title) return g;
        return {};
    }
    Harness h;
    std::vector<std::string> clicked;
};

}  // namespace

TEST(DagLayout, PlacesBoxesAsWorkedOut) {
    NodeDef gated = step("g", "push", {"a"});  // push stops for approval by default
    // The numbers follow from 168-by-52 boxes, a 20 margin, 194 between columns and 98 between
    // levels. The fan-out row of two is 20 + 194 + 168 + 20 = 402 wide, and a is centred at (402 −
    // 168) / 2 = 117. Height is 20 + 98 × deepest level + 52 + 20, e.g. 190 for level 1.
    std::vector<Case> cases = {
        {"one step", flow_of({step("a", "preflight")}), {{"a", 20, 20}}, 208, 92},
        {"fan out",
         flow_of({step("a", "preflight"), step("b", "scan_changes", {"a"}), step("c", "scan_changes", {"a"})}),
         {{"a", 117, 20}, {"b", 20, 118}, {"c", 214, 118}},
         402,
         190},
        {"missing dependency is a root",
         flow_of({step("a", "preflight"), step("b", "push", {"nowhere"})}),
         {{"a", 20, 20}, {"b", 214, 20}},
         402,
         92},
        {"long chain keeps the longest path",
         flow_of({step("a", "preflight"), step("b", "push", {"a"}), step("c", "merge", {"a", "b"})}),
         {{"a", 20, 20}, {"b", 20, 118}, {"c", 20, 216}},
         208,
         288},
        // The passes stop at the step count: a reaches 3, b 4. The drawing is
        // as tall as level 4 needs.
        {"two-step cycle",
         flow_of({step("a", "preflight", {"b"}), step("b", "push", {"a"})}),
         {{"a", 20, 314}, {"b", 20, 412}},
         208,
         484},
    };
    // Boxes are compared by index, so a wrong order fails as well as wrong coordinates.
    // SCOPED_TRACE names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = dv::layout(c.flow);
        ASSERT_EQ(l.placed.size(), c.boxes.size());
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(l.placed[i].id, c.boxes[i].id);
            EXPECT_EQ(l.placed[i].x, c.boxes[i].x) << c.boxes[i].id;
            EXPECT_EQ(l.placed[i].y, c.boxes[i].y) << c.boxes[i].id;
        }
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        // Each box's bottom edge plus the margin must fit in the canvas. In the cycle case this
        // means the height follows the highest level reached.
        for (const auto& p : l.placed) EXPECT_LE(p.y + dv::kBoxHeight + dv::kMargin, l.height) << p.id;
    }
}

// Levels must not depend on listing order: steps listed from the end of a chain still get their
// longest-path depth.
TEST(DagLayout, LevelsWhateverOrderTheStepsAreListedIn) {
    struct LevelCase {
        const char* name;
        FlowDef flow;
        std::map<std::string, std::size_t> want;
    };
    std::vector<LevelCase> cases = {
        {"chain listed from its end",
         flow_of(
             {step("d", "push", {"c"}), step("c", "push", {"b"}), step("b", "push", {"a"}), step("a", "preflight")}),
         {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}},
        {"diamond listed from its end",
         flow_of({step("d", "merge", {"b", "c"}), step("c", "push", {"a"}), step("b", "push", {"a"}),
                  step("a", "preflight")}),
         {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}}},
        {"short and long way to one step",
         flow_of({step("e", "merge", {"a", "d"}), step("d", "push", {"c"}), step("c", "push", {"b"}),
                  step("b", "push", {"a"}), step("a", "preflight")}),
         {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}},
        {"dependency named twice",
         flow_of({step("b", "push", {"a", "a"}), step("a", "preflight")}),
         {{"a", 0}, {"b", 1}}},
        // Three passes (one per step), each visiting x, a, b in turn:
        // x = 1, 2, 4; a = 1, 3, 5; b = 2, 4, 6.
        {"cycle with a step waiting on it",
         flow_of({step("x", "push", {"a"}), step("a", "push", {"b"}), step("b", "push", {"a"})}),
         {{"x", 4}, {"a", 5}, {"b", 6}}},
    };
    // layers returns a map from id to level, so a whole case is compared at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dv::layers(c.flow), c.want);
    }
}

// Mixes a missing dependency, a repeated id and a back edge in one flow.
TEST(DagLayout, LevelsAndEdges) {
    auto f = flow_of({step("a", "preflight"), step("b", "push", {"a", "ghost"}), step("a", "merge", {"b"})});
    // A repeated id shares one level; it is raised by its second occurrence.
    auto levels = dv::layers(f);
    EXPECT_EQ(levels.size(), 2u);
    // edges_of yields (dependency, dependent) pairs in step and dependency order. ghost is dropped
    // because no step defines it, and the second a adds the back edge from b.
    auto edges = dv::edges_of(f);
    std::vector<std::pair<std::string, std::string>> want = {{"a", "b"}, {"b", "a"}};
    EXPECT_EQ(edges, want);
    // A self-dependency keeps rising until the pass limit.
    EXPECT_EQ(dv::layers(flow_of({step("s", "push", {"s"})})).at("s"), 1u);
}

// One box gives a canvas of 20 + 168 + 20 by 20 + 52 + 20, with a matching viewBox so one unit is
// one pixel. The title sits 12 in from the box's left edge (32). For a preflight step the meta
// line reads code.
TEST_F(Drawn, SingleStepSvg) {
    mount(flow_of({step("a", "preflight")}));
    auto svg = h.first("svg.dag");
    ASSERT_TRUE(svg);
    EXPECT_TRUE(svg.svg());
    EXPECT_EQ(svg.attr("width"), "208");
    EXPECT_EQ(svg.attr("height"), "92");
    EXPECT_EQ(svg.attr("viewBox"), "0 0 208 92");
    EXPECT_TRUE(svg.parent().has_class("dag-scroll"));
    auto rect = h.first("g rect");
    EXPECT_EQ(rect.attr("x"), "20");
    EXPECT_EQ(rect.attr("y"), "20");
    EXPECT_EQ(rect.attr("width"), "168");
    EXPECT_EQ(rect.attr("height"), "52");
    EXPECT_EQ(rect.attr("rx"), "8");
    EXPECT_EQ(h.first(".dag-title").attr("x"), "32");
    EXPECT_EQ(h.first(".dag-title").attr("y"), "41");
    EXPECT_EQ(h.first(".dag-meta").attr("y"), "58");
    EXPECT_EQ(h.first(".dag-meta").text(), "code");
}

// This is the fan-out layout from the layout test, with c selected. Each edge starts at the bottom
// centre of a (201, 72) and ends at the top centre of its child (104 or 298, 118). It bends
// through control points at the middle height, 95.
TEST_F(Drawn, EdgesGateDotsAndSelection) {
    auto b = step("b", "scan_changes", {"a"});
    b.gated = true;
    mount(flow_of({step("a", "preflight"), b, step("c", "draft_commit", {"a"})}), "c");
    auto edges = h.select("path.dag-edge");
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].attr("d"), "M 201 72 C 201 95, 104 95, 104 118");
    EXPECT_EQ(edges[0].attr("fill"), "none");
    EXPECT_EQ(edges[1].attr("d"), "M 201 72 C 201 95, 298 95, 298 118");
    // Edges come first, so boxes paint over them.
    EXPECT_EQ(h.first("svg").children()[0].tag(), "path");

    // The gate dot sits 14 in from the box's top-right corner: 20 + 168 − 14 = 174 and 118 + 14 =
    // 132.
    auto gates = h.select("circle.dag-gate");
    ASSERT_EQ(gates.size(), 1u);  // b by override; preflight and draft_commit are not gated
    EXPECT_EQ(gates[0].attr("cx"), "174");
    EXPECT_EQ(gates[0].attr("cy"), "132");
    EXPECT_EQ(gates[0].attr("r"), "4.5");

    // A step's group holds the rect first (the click target), then the title, the meta line and
    // any gate dot.
    auto c = node("Draft commit message");
    ASSERT_TRUE(c) << h.text();
    EXPECT_EQ(c.attr("class"), "dag-node dag-node-on");
    EXPECT_EQ(c.children()[2].text(), "model");
    h.click(c.children()[0]);
    EXPECT_EQ(clicked, std::vector<std::string>{"c"});
}

// An unknown catalogue key draws the step with its key as the title and a broken class. A title
// set on a step replaces the catalogue one.
TEST_F(Drawn, BrokenStepAndOwnTitle) {
    auto odd = step("x", "teleport");
    auto gated_odd = step("y", "teleport");
    gated_odd.gated = true;
    auto titled = step("t", "preflight");
    titled.title = "Check first";
    mount(flow_of({odd, gated_odd, titled}), "x");
    auto x = node("teleport");
    ASSERT_TRUE(x);
    EXPECT_EQ(x.attr("class"), "dag-node dag-node-broken");  // even though selected
    EXPECT_EQ(x.children()[2].text(), "unknown step");
    EXPECT_EQ(x.children().size(), 3u);  // no gate dot without an override
    // Only y, which is unknown but marked gated, draws a dot.
    EXPECT_EQ(h.select("circle.dag-gate").size(), 1u);
    EXPECT_TRUE(node("Check first"));
}

// With no steps no SVG is drawn, only a prompt.
TEST_F(Drawn, EmptyFlow) {
    mount(flow_of({}));
    EXPECT_FALSE(h.first("svg"));
    EXPECT_EQ(h.first(".dag-empty").text(), "This flow has no steps yet. Add one from the right.");
}
