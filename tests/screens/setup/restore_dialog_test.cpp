// The restore-defaults dialog: which flows it says would be lost, closing
// it, and the restore itself.
#include "screens/setup/setup_fixture.hpp"

using namespace setup_test;
using corvane::screens::setup::lost_flows;

// lost_flows names each flow in the book that does not equal some shipped flow field by field.
// Shipped flows that are missing or reordered are not lost. with() copies the shipped book,
// applies one change, and asks lost_flows.
TEST(LostFlows, ComparesFlowsFieldByField) {
    const FlowBook shipped = FlowBook::defaults();
    auto with = [&](auto change) {
        // A fresh copy each time, so every case starts from the untouched shipped book.
        FlowBook b = shipped;
        change(b);
        return lost_flows(b);
    };
    using Labels = std::vector<std::string>;
    EXPECT_EQ(lost_flows(shipped), Labels{});
    // A shipped flow that is missing is brought back, not lost; order plays no part.
    EXPECT_EQ(with([](FlowBook& b) { b.flow.pop_back(); }), Labels{});
    EXPECT_EQ(with([](FlowBook& b) { std::swap(b.flow[0], b.flow[1]); }), Labels{});
    EXPECT_EQ(with([](FlowBook& b) { b.flow.clear(); }), Labels{});
    // Anything that differs.
    EXPECT_EQ(with([](FlowBook& b) { b.flow[0].label = "Mine"; }), Labels{"Mine"});
    // Any change inside a step makes the whole flow count as lost: the gated flag, a config entry
    // even with an empty value, a removed step, a title, or a repeated dependency.
    EXPECT_EQ(with([](FlowBook& b) { b.flow[1].node[0].gated = true; }), Labels{"Review → Merge"});
    EXPECT_EQ(with([](FlowBook& b) { b.flow[1].node.back().config["x"] = ""; }), Labels{"Review → Merge"});
    EXPECT_EQ(with([](FlowBook& b) { b.flow[0].node.pop_back(); }), Labels{"Commit → PR"});
    EXPECT_EQ(with([](FlowBook& b) { b.flow[0].node.back().title = "t"; }), Labels{"Commit → PR"});
    EXPECT_EQ(with([](FlowBook& b) {
                  auto& d = b.flow[0].node.back().deps;
                  d.push_back(d.front());
              }),
              Labels{"Commit → PR"});
    // Flows of the user's own, in book order, each counted.
    EXPECT_EQ(with([](FlowBook& b) {
                  // Two user flows with the same label are both listed, one from the front of the
                  // book and one from the back.
                  b.flow.insert(b.flow.begin(), flow("new_flow", "New flow"));
                  b.flow.push_back(flow("new_flow_2", "New flow"));
              }),
              (Labels{"New flow", "New flow"}));
}

// The same fixture under its own name, so the dialog tests are grouped apart.
class RestoreDialog : public SetupScreen {};

TEST_F(RestoreDialog, UnchangedBookSaysSoAndStillRestores) {
    FlowBook b = FlowBook::defaults();
    // With one shipped flow removed, nothing is lost. The dialog shows the "nothing changed" note
    // and no warning probe, yet confirming still writes the defaults and brings the flow back.
    b.flow.pop_back();
    mount(b);
    h.click(button("Restore defaults", ".topbar"));
    ASSERT_TRUE(h.first(".modal-backdrop .modal"));
    EXPECT_EQ(h.first(".modal-head span").text(), "Restore the shipped flows?");
    EXPECT_EQ(h.first(".modal-body p.field-note").text(),
              "Nothing has been changed — restoring will leave the flows exactly as they are.");
    EXPECT_FALSE(h.first(".modal .probe"));
    h.click(button("Restore defaults", ".modal"));
    EXPECT_FALSE(h.first(".modal"));
    EXPECT_EQ(on_disk(), FlowBook::defaults());
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
}

TEST_F(RestoreDialog, ListsWhatIsLostAndRestoresOnConfirmation) {
    // No book is stored, so the editor opens on the shipped flows.
    mount();
    // The two new flows are the only ones that would be lost. Selecting a step and opening the
    // catalogue set up screen state that is checked after the restore.
    h.click(button("New flow"));
    h.click(button("New flow"));
    h.click(row("Commit → PR"));
    select_step("Preflight");
    h.click(button("Add a step", ".editor"));
    ASSERT_TRUE(h.first(".catalogue"));
    h.click(button("Restore defaults", ".topbar"));
    // The count, 2, is the two new flows; the shipped ones are unchanged.
    EXPECT_EQ(h.first(".modal .probe.probe-bad").text(),
              "This replaces every flow with the two shipped ones. 2 flow(s) will be lost, and there is no undo.");
    auto items = h.select(".modal .items .item");
    ASSERT_EQ(items.size(), 2u);
    for (auto i : items) {
        EXPECT_EQ(i.children()[0].attr("class"), "item-note note-deleted");
        EXPECT_EQ(i.children()[0].text(), "lost");
        EXPECT_EQ(i.children()[1].text(), "New flow");
    }

    // Clicks inside keep it open; the backdrop, "×" and "Cancel" close it unchanged.
    h.click(h.first(".modal-body"));
    EXPECT_TRUE(h.first(".modal"));
    h.click(h.first(".modal-backdrop"));
    EXPECT_FALSE(h.first(".modal"));
    for (const char* way : {"×", "Cancel"}) {
        h.click(button("Restore defaults", ".topbar"));
        h.click(button(way, ".modal"));
        EXPECT_FALSE(h.first(".modal")) << way;
    }
    // No way of closing touched the disk: two shipped flows plus two new ones are still there.
    EXPECT_EQ(disk_ids().size(), 4u);

    h.click(button("Restore defaults", ".topbar"));
    h.click(button("Restore defaults", ".modal"));
    EXPECT_EQ(on_disk(), FlowBook::defaults());
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Commit → PR", "Review → Merge"}));
    // After the restore the first flow is selected and no graph step is highlighted.
    EXPECT_EQ(flow_name(), "Commit → PR");
    EXPECT_FALSE(h.first(".dag-node-on"));
    // The catalogue stays as it was.
    EXPECT_TRUE(h.first(".catalogue"));
}
