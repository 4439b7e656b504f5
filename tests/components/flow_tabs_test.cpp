// The flow tabs: which flows get a tab, hidden items and their labels, the
// tab row and the hidden list, and the hide dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/flow_tabs.hpp"
#include "ui/testing.hpp"

namespace ft = corvane::components::flow_tabs;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using ui::testing::Harness;

namespace {

// The built-in flows plus one that cannot run (a cycle).
FlowBook book_with_broken() {
    // Starts from the built-in flows and adds one whose two steps wait on each other, so the tests
    // can check that such a flow gets no tab and no first step.
    FlowBook b = FlowBook::defaults();
    FlowDef broken;
    broken.id = "broken";
    broken.label = "Broken";
    NodeDef a = NodeDef::from_catalogue("a", "preflight");
    NodeDef c = NodeDef::from_catalogue("c", "preflight");
    // a waits on c and c waits on a, so neither step can ever start; this cycle is what leaves the
    // flow unable to run.
    a.deps = {"c"};
    c.deps = {"a"};
    broken.node = {a, c};
    b.flow.push_back(broken);
    return b;
}

// Reduces tabs to their ids so a whole row can be compared in order in one expectation.
std::vector<std::string> ids(const std::vector<ft::FlowTab>& tabs) {
    std::vector<std::string> out;
    for (const auto& t : tabs) out.push_back(t.id);
    return out;
}

}  // namespace

TEST(FlowTabs, TabsHiddenItemsAndTheNextTab) {
    const FlowBook b = book_with_broken();
    using V = std::vector<std::string>;
    // With nothing hidden only the two built-in flows get tabs and "broken" is left out; hiding
    // both leaves an empty row.
    EXPECT_EQ(ids(ft::visible_tabs(b, {})), (V{"commit_and_pr", "review_and_merge"}));
    EXPECT_EQ(ids(ft::visible_tabs(b, {"commit_and_pr"})), (V{"review_and_merge"}));
    EXPECT_EQ(ids(ft::visible_tabs(b, {"commit_and_pr", "review_and_merge"})), V{});

    // Stored order, book labels, ids for flows the book no longer has; a
    // flow that cannot run is still listed.
    auto items = ft::hidden_items(b, {"gone", "broken", "review_and_merge"});
    ASSERT_EQ(items.size(), 3u);
    // "gone" is not in the book, so its id doubles as its label, while "broken" keeps its book
    // label even though it never gets a tab.
    EXPECT_EQ(items[0].label, "gone");
    EXPECT_EQ(items[1].label, "Broken");
    EXPECT_EQ(items[2].label, "Review → Merge");

    // next_visible gives the first flow in book order that is not hidden, and the empty string
    // once every flow that can run is hidden.
    EXPECT_EQ(ft::next_visible(b, {"commit_and_pr"}), "review_and_merge");
    EXPECT_EQ(ft::next_visible(b, {"commit_and_pr", "review_and_merge"}), "");
    // first_step agrees with the flow's own first_node; it is empty both for an id the book lacks
    // and for the cyclic flow.
    EXPECT_EQ(ft::first_step(b, "commit_and_pr"), b.get("commit_and_pr")->first_node());
    EXPECT_FALSE(ft::first_step(b, "commit_and_pr").empty());
    EXPECT_EQ(ft::first_step(b, "gone"), "");
    EXPECT_EQ(ft::first_step(b, "broken"), "");
}

namespace {

// Mounts the tab row inside an outer column that logs its own clicks, so a test can see which
// clicks bubble past the tabs.
class Tabs : public ::testing::Test {
protected:
    void mount(bool show_hidden, std::vector<ft::HiddenFlow> hidden) {
        ft::FlowTabsProps p;
        // Only the first tab sets its third field, and the row test expects exactly one dot, at
        // the end of that tab's main button.
        p.tabs = {{"commit_and_pr", "Commit → PR", true}, {"review_and_merge", "Review → Merge", false}};
        p.hidden = std::move(hidden);
        p.selected = "review_and_merge";
        // The repository name holds quotes so the hide button's title can be checked to carry them
        // as plain characters.
        p.repo_name = "api \"x\"";
        p.show_hidden = show_hidden;
        p.on_pick = [this](std::string id) { log.push_back("pick " + id); };
        p.on_hide = [this](std::string id) { log.push_back("hide " + id); };
        p.on_show = [this](std::string id) { log.push_back("show " + id); };
        p.on_toggle_hidden = [this] { log.push_back("toggle"); };
        h.mount(ui::div({ui::cls("graph-col"), ui::on_click([this] { log.push_back("column"); })},
                        ui::child<ft::FlowTabs>(p)));
    }
    Harness h;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(Tabs, RowMarkupAndEvents) {
    mount(false, {});
    auto tabs = h.select(".flow-tabs .flow-tab");
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[0].attr("class"), "flow-tab");
    // review_and_merge is the selected id, so only the second tab gets the flow-tab-on class word.
    EXPECT_EQ(tabs[1].attr("class"), "flow-tab flow-tab-on");
    auto mains = h.select(".flow-tab button.flow-tab-main");
    ASSERT_EQ(mains.size(), 2u);
    EXPECT_EQ(mains[0].text(), "Commit → PR");
    EXPECT_EQ(h.select(".flow-tab-main .flow-tab-dot").size(), 1u);
    EXPECT_TRUE(mains[0].children().back().has_class("flow-tab-dot"));
    // A label cut short by a narrow column can still be read from the title;
    // it sits in an element of its own ahead of the dot, so its end can be an
    // ellipsis while the dot stays whole.
    for (auto& main : mains) {
        EXPECT_EQ(main.attr("title"), main.text());
        auto label = main.children().front();
        EXPECT_EQ(label.tag(), "span");
        EXPECT_EQ(label.attr("class"), "");
        EXPECT_EQ(label.text(), main.text());
    }
    auto hides = h.select(".flow-tab button.flow-tab-hide");
    ASSERT_EQ(hides.size(), 2u);
    EXPECT_EQ(hides[1].text(), "×");
    EXPECT_EQ(hides[1].attr("title"), "Hide \"Review → Merge\" for api \"x\"");
    // With no hidden flows there is no count button, and with show_hidden false there is no list
    // either.
    EXPECT_FALSE(h.first(".flow-tab-hidden-count"));
    EXPECT_FALSE(h.first(".hidden-flows"));

    h.click(mains[0]);
    h.click(hides[1]);
    // Picking a tab lets its click bubble to the column ("column" follows "pick"), but the hide
    // button's click stops at the tab, so no second "column" is logged.
    EXPECT_EQ(log, (std::vector<std::string>{"pick commit_and_pr", "column", "hide review_and_merge"}));
}

TEST_F(Tabs, HiddenCountAndList) {
    mount(false, {{"gone", "gone"}, {"ops", "Ops"}});
    auto count = h.first(".flow-tabs button.flow-tab-hidden-count");
    ASSERT_TRUE(count);
    // The count text reads the number of hidden entries passed in, two here.
    EXPECT_EQ(count.text(), "2 hidden");
    EXPECT_EQ(count.attr("title"), "Flows hidden for this repository");
    EXPECT_FALSE(h.first(".hidden-flows"));
    h.click(count);
    // The count button only reports the toggle; the list stays closed until the parent mounts
    // again with show_hidden set, as the second harness does.
    EXPECT_EQ(log.front(), "toggle");

    Harness g;
    std::vector<std::string> shown;
    ft::FlowTabsProps p;
    p.hidden = {{"gone", "gone"}, {"ops", "Ops"}};
    p.show_hidden = true;
    p.on_show = [&](std::string id) { shown.push_back(id); };
    g.mount(ui::div({ui::cls("graph-col")}, ui::child<ft::FlowTabs>(p)));
    // The list is a sibling after the tab row.
    auto row = g.first(".flow-tabs");
    auto list = g.first(".hidden-flows");
    ASSERT_TRUE(list);
    EXPECT_EQ(row.parent().children().back().attr("class"), "hidden-flows");
    auto items = g.select(".hidden-flows .hidden-flow");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(g.select(".hidden-flow-label")[1].text(), "Ops");
    auto show = g.select(".hidden-flow button.btn");
    EXPECT_EQ(show[0].text(), "Show");
    // The second Show button reports that entry's id, "ops", not its label.
    g.click(show[1]);
    EXPECT_EQ(shown, std::vector<std::string>{"ops"});
}

TEST(HideDialog, TextsAndButtons) {
    Harness h;
    std::vector<std::string> log;
    ft::HideDialogProps p;
    p.flow_label = "Review → Merge";
    // The repository name is written as markup so the test can check no b element is created from
    // it and the note shows it as text.
    p.repo_name = "<b>api</b>";
    p.on_hide = [&] { log.push_back("hide"); };
    p.on_cancel = [&] { log.push_back("cancel"); };
    h.mount<ft::HideDialog>(p);
    EXPECT_EQ(h.first(".modal-backdrop .modal .modal-head span").text(), "Hide this flow?");
    EXPECT_EQ(h.first(".modal-head .modal-close").text(), "×");
    EXPECT_EQ(h.first(".modal-body p.field-note").text(),
              "\"Review → Merge\" will no longer show as a tab for <b>api</b>. It still exists — every other "
              "repository keeps seeing it, and you can bring it back from the \"hidden\" list next to the tabs.");
    EXPECT_TRUE(h.select("b").empty());
    auto actions = h.select(".modal-body .approval-actions button");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].attr("class"), "btn btn-danger");
    EXPECT_EQ(actions[0].text(), "Hide");
    EXPECT_EQ(actions[1].text(), "Cancel");

    h.click(h.first(".modal-body"));  // inside the box: nothing
    h.click(actions[0]);
    h.click(actions[1]);
    h.click(h.first(".modal-close"));
    // A click on the backdrop outside the box cancels, as the Cancel and close buttons do, so
    // three cancels follow the one hide.
    h.click(h.first(".modal-backdrop"));
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "cancel", "cancel", "cancel"}));
}
