// The editor column, headless: the step catalogue, adding steps with their
// default dependencies, the step editor's overrides, gate and "Runs after".
#include "screens/setup/setup_fixture.hpp"

#include "services/model/catalogue.hpp"

using namespace setup_test;

namespace {

// book_of puts the given nodes in flow[0] ("f") and adds a second flow "other" with one preflight
// step "p". Tests use that second flow to check that edits stay inside flow[0] and that switching
// flows changes the selection.
FlowBook book_of(std::vector<NodeDef> nodes) {
    FlowBook b;
    b.flow = {flow("f", "Flow", std::move(nodes)), flow("other", "Other", {node("p", "preflight")})};
    return b;
}

}  // namespace

class StepEditor : public SetupScreen {
protected:
    // The catalogue opens only when it is not already shown. A step editor keeps the "Add a step"
    // button, so repeated adds work from either view. A title with no entry records a non-fatal
    // failure and returns without clicking.
    void add(const std::string& title) {
        if (!h.first(".catalogue")) h.click(button("Add a step", ".editor"));
        for (auto item : h.select(".cat-item"))
            if (item.children()[0].children()[0].text() == title) {
                h.click(item);
                return;
            }
        ADD_FAILURE() << "no catalogue entry " << title;
    }
    // Every call reloads the saved book into the member `disk` and returns a pointer into it. The
    // pointer is good only until the next disk_step call or `disk` assignment, so each check calls
    // it again. Returns nullptr when flow[0] has no step with that id.
    const NodeDef* disk_step(const std::string& id) {
        disk = on_disk();
        for (const auto& n : disk.flow[0].node)
            if (n.id == id) return &n;
        return nullptr;
    }
    // Rows are matched on their second child's text, the step title. The first child is the
    // checkbox the tests toggle. An empty Node means no such row.
    Node after_row(const std::string& label) {
        for (auto r : h.select(".items label.item"))
            if (r.children()[1].text() == label) return r;
        return {};
    }
    // The gate is one of the editor's checkbox labels, found by its caption. The box itself is the
    // label's first child.
    Node gate_box() {
        for (auto l : h.select(".editor label.item"))
            if (l.children()[1].text() == "Stop for approval before running") return l.children()[0];
        return {};
    }
    // Kept as a member so the pointers disk_step returns stay valid after it returns.
    FlowBook disk;
};

// Rows are compared by index with services::catalogue::STEPS, so the screen must list them in
// catalogue order. The tag class and text depend only on the entry's `model` flag:
// "tag-model"/"model" or "tag-det"/"code".
TEST_F(StepEditor, CatalogueListsEverySteps) {
    mount(book_of({}));
    h.click(button("Add a step", ".editor"));
    EXPECT_EQ(h.first(".editor-head span").text(), "Add a step");
    auto items = h.select(".catalogue .cat-item");
    // ASSERT rather than EXPECT keeps the indexed loop below from reading past the rows.
    ASSERT_EQ(items.size(), services::catalogue::STEPS.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& e = services::catalogue::STEPS[i];
        SCOPED_TRACE(std::string(e.key));
        auto head = items[i].children()[0];
        EXPECT_EQ(head.children()[0].text(), e.title);
        EXPECT_EQ(head.children()[1].attr("class"), e.model ? "tag tag-model" : "tag tag-det");
        EXPECT_EQ(head.children()[1].text(), e.model ? "model" : "code");
        EXPECT_EQ(items[i].children()[1].text(), e.description);
    }
    // "×" closes it and changes nothing.
    h.click(h.first(".editor-head .modal-close"));
    EXPECT_FALSE(h.first(".catalogue"));
    EXPECT_EQ(h.first(".detail-empty").text(), "Pick a step in the diagram to edit it.");
}

// Here a has no deps, b depends on a, and c stands alone, so b and c are the leaves. An add from
// the empty view depends on both, in flow order: {"b","c"}. Ids come from the catalogue key, and
// taken ids get a numeric suffix: push, push_2, push_3.
TEST_F(StepEditor, AddingGivesFreeIdsAndDefaultDependencies) {
    mount(book_of({node("a", "preflight"), node("b", "push", {"a"}), node("c", "merge")}));
    // From the empty view: after the leaves, in flow order.
    add("Push branch");
    EXPECT_EQ(head_id(), "push");
    ASSERT_TRUE(disk_step("push"));
    EXPECT_EQ(disk_step("push")->deps, (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(h.first(".catalogue"));
    // From the step editor: after the edited step only.
    add("Push branch");
    // The first add left push open in the editor, so this add counts as "from the step editor" and
    // depends on push alone.
    EXPECT_EQ(head_id(), "push_2");
    EXPECT_EQ(disk_step("push_2")->deps, std::vector<std::string>{"push"});
    // With Preflight (id a) selected, the new step depends on a only, even though a is not a leaf.
    select_step("Preflight");
    add("Push branch");
    EXPECT_EQ(head_id(), "push_3");
    EXPECT_EQ(disk_step("push_3")->deps, std::vector<std::string>{"a"});
    // A new step carries no gate override (nullopt) and no config entries. The gate default and
    // settings therefore come from the catalogue until edited.
    EXPECT_EQ(disk_step("push_3")->gated, std::nullopt);
    EXPECT_TRUE(disk_step("push_3")->config.empty());
    EXPECT_EQ(disk.flow[1].node.size(), 1u);  // the other flow is untouched
}

// An empty flow has no leaves, so the new step gets no dependencies. Adding opens its editor,
// which is why its graph node carries the selected class "dag-node-on".
TEST_F(StepEditor, AddingToAnEmptyFlowGivesARoot) {
    mount(book_of({}));
    add("Preflight");
    ASSERT_TRUE(disk_step("preflight"));
    EXPECT_TRUE(disk_step("preflight")->deps.empty());
    EXPECT_EQ(graph_titles(), std::vector<std::string>{"Preflight"});
    EXPECT_EQ(graph_node("Preflight").attr("class"), "dag-node dag-node-on");
}

// run_script reads nothing, shown as a "contract-none" dash. Its output chips keep the literal
// "{id}" placeholder rather than the step id. With one step in the flow, "Runs after" shows its
// empty note. A known kind gets no probe line.
TEST_F(StepEditor, KnownStepShowsItsContract) {
    mount(book_of({node("cmd", "run_script")}));
    select_step("Run a script");
    EXPECT_EQ(head_id(), "cmd");
    EXPECT_EQ(h.first(".editor p.field-note").text(), services::catalogue::by_key("run_script")->description);
    auto cols = h.select(".contract .contract-col");
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].children()[0].text(), "reads");
    EXPECT_EQ(cols[0].children()[1].attr("class"), "contract-none");
    EXPECT_EQ(cols[0].children()[1].text(), "—");
    std::vector<std::string> chips;
    for (auto c : h.select(".contract .chip.chip-out")) chips.push_back(c.text());
    EXPECT_EQ(chips, (std::vector<std::string>{"{id}_output", "{id}_exit"}));
    // A single step: nothing to run after.
    EXPECT_EQ(h.first(".items .contract-none").text(), "Nothing else in this flow yet.");
    EXPECT_FALSE(h.first(".probe"));
}

// The placeholders show what the graph displays when the override is empty. Input is stored
// exactly as typed, trailing space included. Clearing the title stores an empty string, and the
// graph falls back to the catalogue title "Preflight".
TEST_F(StepEditor, TitleAndSubtitleOverrides) {
    mount(book_of({node("a", "preflight")}));
    select_step("Preflight");
    auto fields = h.select(".editor label.field");
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0].children()[0].text(), "Title");
    EXPECT_EQ(fields[0].children()[1].attr("placeholder"), "Preflight");
    EXPECT_EQ(fields[1].children()[0].text(), "Subtitle");
    EXPECT_EQ(fields[1].children()[1].attr("placeholder"), "Remote, forge, credentials, model");

    h.input(h.select(".editor label.field")[0].children()[1], "Look around ");
    EXPECT_EQ(disk_step("a")->title, "Look around ");
    EXPECT_EQ(graph_titles(), std::vector<std::string>{"Look around "});
    h.input(h.select(".editor label.field")[1].children()[1], "sub");
    EXPECT_EQ(disk_step("a")->subtitle, "sub");
    h.input(h.select(".editor label.field")[0].children()[1], "");
    EXPECT_EQ(disk_step("a")->title, "");
    EXPECT_EQ(graph_titles(), std::vector<std::string>{"Preflight"});
}

// Toggling always stores an explicit true or false and never goes back to nullopt, even when the
// value equals the kind's default. Preflight is ungated by default and Push branch gated, which is
// why two gate circles show while a is set true.
TEST_F(StepEditor, GateStoresAnExplicitOverride) {
    mount(book_of({node("a", "preflight"), node("b", "push", {"a"})}));
    select_step("Preflight");  // not gated by default
    EXPECT_FALSE(gate_box().checked());
    h.change(gate_box(), true);
    EXPECT_EQ(disk_step("a")->gated, std::optional<bool>(true));
    EXPECT_TRUE(gate_box().checked());
    EXPECT_EQ(h.select("circle.dag-gate").size(), 2u);
    h.change(gate_box(), false);
    EXPECT_EQ(disk_step("a")->gated, std::optional<bool>(false));

    // b was gated only by its kind default, and unchecking stores false. With a already false, no
    // gate circles remain.
    select_step("Push branch");  // gated by default
    EXPECT_TRUE(gate_box().checked());
    h.change(gate_box(), false);
    EXPECT_EQ(disk_step("b")->gated, std::optional<bool>(false));
    EXPECT_TRUE(h.select("circle.dag-gate").empty());
}

// From a's editor, b already depends on a, so "a runs after b" would close a loop. That row is
// shown off, with a disabled box, a "Would create a loop" tooltip and a "loop" note. c has no path
// back to a, so it is offered enabled with no tooltip.
TEST_F(StepEditor, RunsAfterOffersOnlyWhatMakesNoLoop) {
    mount(book_of({node("a", "preflight"), node("b", "push", {"a"}), node("c", "merge")}));
    select_step("Preflight");
    auto b = after_row("Push branch");
    ASSERT_TRUE(b);
    EXPECT_EQ(b.attr("class"), "item item-off");
    EXPECT_EQ(b.attr("title"), "Would create a loop");
    EXPECT_TRUE(b.children()[0].has_attr("disabled"));
    EXPECT_FALSE(b.children()[0].checked());
    ASSERT_EQ(b.children().size(), 3u);
    EXPECT_EQ(b.children()[2].text(), "loop");
    EXPECT_EQ(b.children()[2].attr("class"), "item-note note-deleted");
    auto c = after_row("Merge");
    EXPECT_EQ(c.attr("class"), "item item-off");
    EXPECT_EQ(c.attr("title"), "");
    EXPECT_FALSE(c.children()[0].has_attr("disabled"));

    // Wiring a dependency draws its edge.
    EXPECT_EQ(h.select("path.dag-edge").size(), 1u);
    // Before, the only edge comes from b's dependency on a. Checking Merge adds a→c to disk and a
    // second edge in the graph.
    h.change(after_row("Merge").children()[0], true);
    EXPECT_EQ(disk_step("a")->deps, std::vector<std::string>{"c"});
    EXPECT_EQ(after_row("Merge").attr("class"), "item");
    EXPECT_TRUE(after_row("Merge").children()[0].checked());
    EXPECT_EQ(h.select("path.dag-edge").size(), 2u);
    // Unchecking removes the id and leaves an empty list.
    h.change(after_row("Merge").children()[0], false);
    EXPECT_TRUE(disk_step("a")->deps.empty());
}

// a and b depend on each other. b's row is checked and still carries the loop tooltip, but it
// stays enabled and has no "loop" note, so the existing cycle can be broken by unchecking it.
TEST_F(StepEditor, AnExistingLoopCanBeUndone) {
    mount(book_of({node("a", "preflight", {"b"}), node("b", "push", {"a"})}));
    select_step("Preflight");
    auto b = after_row("Push branch");
    EXPECT_EQ(b.attr("class"), "item");
    EXPECT_EQ(b.attr("title"), "Would create a loop");
    EXPECT_FALSE(b.children()[0].has_attr("disabled"));
    EXPECT_EQ(b.children().size(), 2u);  // no "loop" note on a present dependency
    h.change(b.children()[0], false);
    EXPECT_TRUE(disk_step("a")->deps.empty());
}

// Removing a must also strip "a" from b's {"a"} and c's {"a","b"}, leaving b with none and c with
// {"b"}. The editor then returns to the empty view.
TEST_F(StepEditor, RemoveDropsTheStepFromEveryDependencyList) {
    mount(book_of({node("a", "preflight"), node("b", "push", {"a"}), node("c", "merge", {"a", "b"})}));
    select_step("Preflight");
    h.click(button("Remove", ".editor-head"));
    // Refreshes `disk` here because the size check reads it before any disk_step call has reloaded
    // it.
    disk = on_disk();
    ASSERT_EQ(disk.flow[0].node.size(), 2u);
    EXPECT_TRUE(disk_step("b")->deps.empty());
    EXPECT_EQ(disk_step("c")->deps, std::vector<std::string>{"b"});
    EXPECT_EQ(h.first(".detail-empty").text(), "Pick a step in the diagram to edit it.");
}

// An unknown kind gets a bad probe line and no contract. It shows only title and subtitle with no
// placeholder, its gate defaults off, and it is drawn as broken. The graph labels it by its kind,
// which is why it is selected as "teleport". Gating is still stored.
TEST_F(StepEditor, UnknownStepCanStillBeEdited) {
    mount(book_of({node("x", "teleport"), node("a", "preflight")}));
    select_step("teleport");
    EXPECT_EQ(h.first(".editor .probe.probe-bad").text(), "`teleport` is not a step this build knows.");
    EXPECT_FALSE(h.first(".contract"));
    EXPECT_EQ(h.select(".editor label.field").size(), 2u);  // title and subtitle only
    EXPECT_EQ(h.select(".editor label.field")[0].children()[1].attr("placeholder"), "");
    EXPECT_FALSE(gate_box().checked());
    h.change(gate_box(), true);
    EXPECT_EQ(disk_step("x")->gated, std::optional<bool>(true));
    EXPECT_EQ(graph_node("teleport").attr("class"), "dag-node dag-node-broken");
}

// The editor column shows the catalogue while its flag is set, otherwise the selected step,
// otherwise the empty note.
TEST_F(StepEditor, ViewFollowsSelectionAndTheCatalogueFlag) {
    mount(book_of({node("a", "preflight")}));
    select_step("Preflight");
    h.click(button("Add a step", ".editor"));
    EXPECT_TRUE(h.first(".catalogue"));
    // "×" returns to the step still selected.
    h.click(h.first(".editor-head .modal-close"));
    EXPECT_EQ(head_id(), "a");
    // Another flow: no step selected; an open catalogue stays open.
    h.click(button("Add a step", ".editor"));
    // Switching to the other flow clears the step selection but leaves the catalogue flag set.
    h.click(row("Other"));
    EXPECT_TRUE(h.first(".catalogue"));
    // A click in the graph closes the catalogue and opens the step.
    select_step("Preflight");
    // The other flow's only step is "p", also titled Preflight, so the graph click opened it and
    // closed the catalogue.
    EXPECT_EQ(head_id(), "p");
    // The selected row again: the step selection goes.
    h.click(row("Other"));
    // Clicking the already-selected flow row clears the step selection and shows the empty note.
    EXPECT_TRUE(h.first(".detail-empty"));
}
