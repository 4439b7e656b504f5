// The flow editor's screen, headless: the flow list, rename, new, duplicate,
// delete, the findings box, the two dividers and "Done".
#include "screens/setup/setup_fixture.hpp"

#include <nlohmann/json.hpp>

using namespace setup_test;

namespace {

// Three one-step flows with distinct ids give fixed positions for rename and delete.
FlowBook three_flows() {
    FlowBook b;
    b.flow = {flow("one", "One", {node("p", "preflight")}), flow("two", "Two", {node("p", "preflight")}),
              flow("three", "Three", {node("p", "preflight")})};
    return b;
}

}  // namespace

// With nothing stored, the screen opens on the two shipped flows, and the widths 224 and 330
// apply.
TEST_F(SetupScreen, OpensOnTheFirstFlowOfTheStoredBook) {
    mount();
    EXPECT_EQ(h.first(".topbar-brand").text(), "Setup");
    EXPECT_EQ(h.first(".topbar-path").text(), "Flows are shared by every repository and every window");
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
    EXPECT_EQ(row("Commit → PR").attr("class"), "sidebar-row sidebar-row-on");
    EXPECT_EQ(row("Review → Merge").attr("class"), "sidebar-row");
    EXPECT_EQ(flow_name(), "Commit → PR");
    // The shipped flows are runnable: green dots, no notes, no findings box.
    EXPECT_EQ(h.select(".dot.dot-done").size(), 2u);
    EXPECT_FALSE(h.first(".sidebar-note"));
    EXPECT_FALSE(h.first(".problems"));
    EXPECT_EQ(h.first(".detail-empty").text(), "Pick a step in the diagram to edit it.");
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 224px;");
    EXPECT_EQ(h.first(".editor-col").attr("style"), "width: 330px;");
    EXPECT_EQ(h.select(".divider").size(), 2u);

    h.click(row("Review → Merge"));
    EXPECT_EQ(flow_name(), "Review → Merge");
    EXPECT_EQ(row("Review → Merge").attr("class"), "sidebar-row sidebar-row-on");

    h.click(button("Done"));
    EXPECT_EQ(closed, 1);
}

TEST_F(SetupScreen, RenameSavesEveryKeystroke) {
    mount(three_flows());
    // Each input carries the whole field value. After every value, including the empty one, disk
    // and sidebar agree.
    for (const std::string typed : {"O", "On", "Onw", ""}) {
        h.input(h.first("input.flow-name"), typed);
        EXPECT_EQ(on_disk().flow[0].label, typed);
        EXPECT_EQ(row_labels()[0], typed);
    }
    // An empty label leaves the row without text.
    EXPECT_EQ(h.select(".sidebar-label")[0].text(), "");
    // Untrimmed.
    h.input(h.first("input.flow-name"), "  spaced  ");
    EXPECT_EQ(on_disk().flow[0].label, "  spaced  ");
    // Renaming neither adds nor drops flows.
    EXPECT_EQ(on_disk().flow.size(), 3u);
}

TEST_F(SetupScreen, NewFlowsAreAppendedSelectedAndReported) {
    mount(three_flows());
    // The second new flow gets the id new_flow_2. Both are appended at the end, and the last one
    // is selected.
    h.click(button("New flow"));
    h.click(button("New flow"));
    EXPECT_EQ(disk_ids(), (std::vector<std::string>{"one", "two", "three", "new_flow", "new_flow_2"}));
    EXPECT_EQ(on_disk().flow[4].label, "New flow");
    auto selected = h.first(".sidebar-row-on");
    ASSERT_TRUE(selected);
    EXPECT_EQ(h.select(".sidebar-row")[4].attr("class"), "sidebar-row sidebar-row-on");
    // No steps: one finding, a red dot with the note 1, the findings box.
    EXPECT_TRUE(selected.children()[0].has_class("dot-failed"));
    EXPECT_EQ(selected.children()[2].attr("class"), "sidebar-note status-failed");
    EXPECT_EQ(selected.children()[2].text(), "1");
    // A flow with no steps yields exactly one finding.
    EXPECT_EQ(h.first(".problems-head").text(), "1 problem(s) — this flow will not be offered to run");
    EXPECT_EQ(h.select(".problems .problem").size(), 1u);
    EXPECT_EQ(h.first(".dag-empty").text(), "This flow has no steps yet. Add one from the right.");
}

TEST_F(SetupScreen, DuplicateCopiesTheSelectedFlow) {
    mount();
    h.click(button("Duplicate"));
    // The copy's id is the source id plus "_copy". Duplicating that copy appends another "_copy".
    // Duplicating commit_and_pr again, while commit_and_pr_copy exists, gives
    // commit_and_pr_copy_2.
    EXPECT_EQ(disk_ids(), (std::vector<std::string>{"commit_and_pr", "review_and_merge", "commit_and_pr_copy"}));
    EXPECT_EQ(flow_name(), "Commit → PR");
    EXPECT_EQ(h.select(".sidebar-row")[2].attr("class"), "sidebar-row sidebar-row-on");
    h.click(button("Duplicate"));
    EXPECT_EQ(disk_ids().back(), "commit_and_pr_copy_copy");
    h.click(h.select(".sidebar-row")[0]);
    h.click(button("Duplicate"));
    EXPECT_EQ(disk_ids().back(), "commit_and_pr_copy_2");
    // The copy carries the same steps as the shipped flow.
    EXPECT_EQ(on_disk().flow.back().node, FlowBook::defaults().flow[0].node);
    EXPECT_EQ(button("Duplicate").attr("title"), "Copy this flow, steps and all");
}

TEST_F(SetupScreen, DeleteSelectsTheFirstRemainingFlowDownToAnEmptyBook) {
    FlowBook b = three_flows();
    // Clicking "Two" selects the first of the two flows with id "two"; the deletion removes both.
    b.flow.push_back(flow("two", "Two again"));  // a hand-edited book: two flows share an id
    mount(b);
    h.click(row("Two"));
    EXPECT_EQ(flow_name(), "Two");
    h.click(button("Delete flow"));
    EXPECT_EQ(disk_ids(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(flow_name(), "One");  // the first flow, not the next one
    // These remove One, then Three, leaving an empty book.
    h.click(button("Delete flow"));
    h.click(button("Delete flow"));
    EXPECT_TRUE(disk_ids().empty());
    EXPECT_TRUE(row_labels().empty());
    EXPECT_EQ(h.first(".placeholder-title").text(), "No flow selected");
    EXPECT_FALSE(h.first(".dag-col"));
    EXPECT_FALSE(h.first(".editor-col"));
    // An empty book reads back as the shipped flows.
    EXPECT_EQ(FlowBook::load(), FlowBook::defaults());
    // New flow still works from nothing.
    h.click(button("New flow"));
    // With no flow left, the first new flow gets the plain id without a suffix.
    EXPECT_EQ(disk_ids(), std::vector<std::string>{"new_flow"});
}

TEST_F(SetupScreen, FindingsListEveryProblem) {
    FlowBook b;
    // Step a depends on "ghost", an id no step has. The screen's list must match validate's output
    // one to one, in the same order.
    b.flow = {flow("f", "Broken", {node("a", "push", {"ghost"}), node("b", "teleport", {"a"})})};
    mount(b);
    auto problems = services::flowdef::validate(b.flow[0]);
    ASSERT_GE(problems.size(), 2u);
    EXPECT_EQ(h.first(".problems-head").text(),
              std::to_string(problems.size()) + " problem(s) — this flow will not be offered to run");
    auto shown = h.select(".problems .problem");
    ASSERT_EQ(shown.size(), problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(shown[i].text(), problems[i].message());
    EXPECT_EQ(h.first(".sidebar-note").text(), std::to_string(problems.size()));
    // The findings box sits between the name row and the graph.
    auto col = h.first(".dag-col").children();
    // The column holds the name row, the findings box and the graph scroll area, in that order.
    ASSERT_EQ(col.size(), 3u);
    EXPECT_TRUE(col[1].has_class("problems"));
    EXPECT_TRUE(col[2].has_class("dag-scroll"));
}

TEST_F(SetupScreen, DividersClampAndSaveWhenTheDragEnds) {
    mount();
    auto dividers = h.select(".divider");
    // The sidebar starts at 224 and the drag starts at x=300. A move to 1300 asks for 1224 and is
    // clamped to 480. A move to -1000 is clamped to 150. A move to 348.5 gives 224 + 48.5 = 272.5.
    h.mousedown(dividers[0], 300);
    EXPECT_EQ(h.first(".body").attr("class"), "body body-dragging");
    h.mousemove(h.first(".body"), 1300);
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 480px;");
    h.mousemove(h.first(".body"), -1000);
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 150px;");
    h.mousemove(h.first(".body"), 348.5);
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 272.5px;");
    // Nothing is written while the drag is in progress.
    EXPECT_FALSE(std::filesystem::exists(services::store::data_dir() / "layout.json"));
    h.mouseup(h.first(".body"), 348.5);
    EXPECT_EQ(h.first(".body").attr("class"), "body");
    EXPECT_EQ(services::store::load_layout().sidebar, 272.5);
    EXPECT_EQ(services::store::load_layout().middle, 330);

    // The editor lies right of its divider: moving right narrows it. Leaving
    // the body ends the drag like a mouse up.
    h.mousedown(h.select(".divider")[1], 900);
    h.mousemove(h.first(".body"), 1900);
    EXPECT_EQ(h.first(".editor-col").attr("style"), "width: 220px;");
    h.mousemove(h.first(".body"), -100);
    EXPECT_EQ(h.first(".editor-col").attr("style"), "width: 640px;");
    h.mouseleave(h.first(".body"));
    EXPECT_EQ(h.first(".body").attr("class"), "body");
    // Both widths are saved together; the sidebar keeps its width from the first drag.
    auto saved = nlohmann::json::parse(support::read_file(services::store::data_dir() / "layout.json"));
    EXPECT_EQ(saved, nlohmann::json({{"sidebar", 272.5}, {"middle", 640}}));

    // Moving or releasing without a drag changes and saves nothing.
    std::filesystem::remove(services::store::data_dir() / "layout.json");
    // No mousedown came first, so these events are ignored.
    h.mousemove(h.first(".body"), 10);
    h.mouseup(h.first(".body"), 10);
    EXPECT_FALSE(std::filesystem::exists(services::store::data_dir() / "layout.json"));
    EXPECT_EQ(h.first(".editor-col").attr("style"), "width: 640px;");
}

// 90 is below the drag minimum and 1000.25 above the maximum, yet both are shown as stored;
// clamping applies only while dragging.
TEST_F(SetupScreen, StoredWidthsAreUsedUnclamped) {
    services::store::Layout l;
    l.sidebar = 90;
    l.middle = 1000.25;
    services::store::save_layout(l);
    mount();
    EXPECT_EQ(h.first(".sidebar").attr("style"), "width: 90px;");
    EXPECT_EQ(h.first(".editor-col").attr("style"), "width: 1000.25px;");
}
