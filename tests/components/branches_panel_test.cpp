// The branches panel, headless: loading, errors and the message; the two
// banners; each row's marks, state text and buttons; the two-step delete,
// "Delete all merged" and the busy row.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/branches_panel.hpp"
#include "support/branches_host.hpp"
#include "ui/testing.hpp"

namespace bp = corvane::components::branches_panel;
using services::branches::BranchInfo;
using services::branches::PrState;
using ui::testing::Harness;
using ui::testing::Node;

namespace {

// A title "Title of <name>" is set only when a PR number is given; the rows test reads it back
// from the state cell's title.
BranchInfo br(std::string name, PrState st, unsigned ahead = 0, std::optional<std::string> number = std::nullopt) {
    BranchInfo b;
    b.name = std::move(name);
    b.pr_state = st;
    b.ahead = ahead;
    b.pr_number = std::move(number);
    if (b.pr_number) b.pr_title = "Title of " + b.name;
    return b;
}

// Mounts the panel on its own. Each callback records a line in calls: "close", "pr <name>", or
// "delete <name>" ending in " -D" when forced and " -d" otherwise. mount makes a new Harness every
// time, so each mount starts from fresh state.
class Panel : public ::testing::Test {
protected:
    void mount(std::optional<bp::BranchRows> rows, std::optional<std::string> message = std::nullopt,
               std::optional<std::string> busy = std::nullopt) {
        bp::BranchesPanelProps p;
        p.repo = "widgets";
        // Without rows, branches stays unset and the panel shows its loading line.
        if (rows) p.branches = std::make_shared<const bp::BranchRows>(std::move(*rows));
        p.message = std::move(message);
        p.busy = std::move(busy);
        p.on_close = [this] { calls.push_back("close"); };
        p.on_delete = [this](std::string n, bool force) { calls.push_back("delete " + n + (force ? " -D" : " -d")); };
        p.on_create_pr = [this](std::string n) { calls.push_back("pr " + n); };
        harness = std::make_unique<Harness>();
        harness->mount<bp::BranchesPanel>(p);
    }
    Harness& h() { return *harness; }
    // Returns the first row whose name cell contains the text, so a name must not be part of an
    // earlier row's name. Returns an empty Node when none matches, which tests as false.
    Node row(const std::string& name) {
        for (auto r : h().select(".branch-row"))
            if (r.children()[0].text().find(name) != std::string::npos) return r;
        return {};
    }
    // The row's button texts in order, as the cases compare them.
    std::vector<std::string> buttons_of(const std::string& name) {
        std::vector<std::string> out;
        for (auto b : row(name).children())
            if (b.tag() == "button") out.push_back(b.text());
        return out;
    }
    Node button_of(const std::string& name, const std::string& cls) {
        for (auto b : row(name).children())
            if (b.tag() == "button" && b.has_class(cls)) return b;
        return {};
    }

    std::unique_ptr<Harness> harness;
    std::vector<std::string> calls;
};

// Eight rows. develop, wip and retry are ahead with no open PR, which the first banner counts as
// three; old-a and old-b are merged, which the second counts as two. The current branch and the
// two protected ones get no buttons.
std::vector<BranchInfo> sample() {
    BranchInfo cur = br("feature/current", PrState::Open, 2, "12");
    cur.current = true;
    BranchInfo main = br("main", PrState::None, 0);
    main.is_protected = true;
    BranchInfo dev = br("develop", PrState::None, 4);  // protected, ahead: counted, no buttons
    dev.is_protected = true;
    return {cur,
            main,
            dev,
            br("old-a", PrState::Merged, 0, "3"),
            br("wip", PrState::None, 1),
            br("retry", PrState::Closed, 2, "7"),
            br("open-one", PrState::Open, 1, "9"),
            br("old-b", PrState::Merged, 0, "4")};
}

TEST_F(Panel, LoadingErrorAndMessage) {
    // With no rows and a message, the body holds exactly two children: the message as an error,
    // then the loading line.
    mount(std::nullopt, "Couldn't delete x: locked");
    EXPECT_EQ(h().first(".modal-head span").text(), "Branches — widgets");
    auto body = h().first(".modal-body").children();
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0].attr("class"), "pr-list-error");
    EXPECT_EQ(body[0].text(), "Couldn't delete x: locked");
    EXPECT_EQ(body[1].attr("class"), "branches-loading");
    EXPECT_EQ(body[1].text(), "Checking branches…");

    // Rows that hold an error show it after a fixed prefix, and no list at all.
    mount(bp::BranchRows(runtime::err("not a git repository")));
    EXPECT_EQ(h().first(".modal-body .pr-list-error").text(), "Couldn't read branches: not a git repository");
    EXPECT_FALSE(h().first(".branches-list"));
}

TEST_F(Panel, BannersCountAndPluralise) {
    mount(bp::BranchRows(sample()));
    auto banners = h().select(".branches-cleanup");
    ASSERT_EQ(banners.size(), 2u);
    EXPECT_TRUE(banners[0].has_class("branches-worth-pr"));
    EXPECT_EQ(banners[0].text(),
              "3 branches have commits not on the base branch and no open pull request — decide per branch below: "
              "open a PR, or delete.");
    EXPECT_EQ(banners[1].children()[0].text(), "2 branches already merged — nothing here is only on these branches.");

    std::vector<BranchInfo> one = {br("wip", PrState::None, 1), br("gone", PrState::Merged)};
    mount(bp::BranchRows(one));
    banners = h().select(".branches-cleanup");
    ASSERT_EQ(banners.size(), 2u);
    // rfind at position 0 checks that the text starts with this, so the count reads "1 branch"
    // while the verb stays "have".
    EXPECT_EQ(banners[0].text().rfind("1 branch have commits", 0), 0u) << banners[0].text();
    EXPECT_EQ(banners[1].children()[0].text().rfind("1 branch already merged", 0), 0u);

    // An empty list shows neither banner but still an empty list element.
    mount(bp::BranchRows(std::vector<BranchInfo>{}));
    EXPECT_TRUE(h().select(".branches-cleanup").empty());
    ASSERT_TRUE(h().first(".branches-list"));
    EXPECT_TRUE(h().first(".branches-list").children().empty());
}

// An open PR hides the ahead count and offers no Create PR, and a merged row offers only Delete.
// None and closed rows add "· N ahead" when N is above zero, and unprotected ones offer both
// buttons.
TEST_F(Panel, RowsShowMarksStatesAndTheirButtons) {
    mount(bp::BranchRows(sample()));
    struct Case {
        const char* name;
        const char* state_class;
        const char* state_text;
        std::vector<std::string> buttons;
    } cases[] = {
        {"feature/current", "branch-pr-open", "#12 open", {}},
        {"main", "branch-pr-none", "no PR", {}},
        {"develop", "branch-pr-none", "no PR · 4 ahead", {}},
        {"old-a", "branch-pr-merged", "#3 merged", {"Delete"}},
        {"wip", "branch-pr-none", "no PR · 1 ahead", {"Create PR", "Delete"}},
        {"retry", "branch-pr-closed", "#7 closed · 2 ahead", {"Create PR", "Delete"}},
        {"open-one", "branch-pr-open", "#9 open", {"Delete"}},
    };
    for (const auto& c : cases) {
        auto r = row(c.name);
        ASSERT_TRUE(r) << c.name;
        Node state;
        for (auto k : r.children())
            if (k.has_class("branch-pr")) state = k;
        ASSERT_TRUE(state) << c.name;
        EXPECT_TRUE(state.has_class(c.state_class)) << c.name;
        EXPECT_EQ(state.text(), c.state_text);
        EXPECT_EQ(buttons_of(c.name), c.buttons) << c.name;
    }
    auto cur = row("feature/current").children()[0];
    // The current branch's name gets a marker and an extra class. A protected row's second cell is
    // its "protected" mark rather than the state.
    EXPECT_EQ(cur.attr("class"), "branch-name branch-name-current");
    EXPECT_EQ(cur.text(), "▸ feature/current");
    EXPECT_EQ(row("main").children()[1].attr("class"), "branch-protected");
    EXPECT_EQ(row("main").children()[1].text(), "protected");
    EXPECT_EQ(row("old-a").children()[1].attr("title"), "Title of old-a");
    EXPECT_EQ(button_of("wip", "branch-create-pr").attr("title"),
              "Pushes this branch and opens a pull request from its 1 commit(s).");
    // Only a merged row's Delete, the one that deletes without asking, carries btn-danger.
    EXPECT_EQ(button_of("old-a", "branch-delete").attr("class"), "btn btn-danger branch-delete");
    EXPECT_EQ(button_of("wip", "branch-delete").attr("class"), "btn branch-delete");
}

// With every state unchecked, wip being three ahead still yields no banner, and no Create PR is
// offered.
TEST_F(Panel, UncheckedForgeOffersNoPullRequestsAndNoBanners) {
    std::vector<BranchInfo> rows = {br("wip", PrState::Unchecked, 3), br("main", PrState::Unchecked)};
    rows[1].is_protected = true;
    mount(bp::BranchRows(rows));
    EXPECT_TRUE(h().select(".branches-cleanup").empty());
    EXPECT_EQ(h().first(".branch-pr.branch-pr-unchecked").text(), "not checked");
    EXPECT_EQ(buttons_of("wip"), (std::vector<std::string>{"Delete"}));
}

TEST_F(Panel, DeletesMergedAtOnceOthersAfterConfirmation) {
    mount(bp::BranchRows(sample()));
    // A merged branch is deleted on the first click, forced.
    h().click(button_of("old-a", "branch-delete"));
    EXPECT_EQ(calls, (std::vector<std::string>{"delete old-a -D"}));

    calls.clear();
    // Other rows need a second click; the first only turns the button into a confirmation and
    // makes no call.
    h().click(button_of("wip", "branch-delete"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(buttons_of("wip"), (std::vector<std::string>{"Create PR", "Really delete?"}));
    EXPECT_EQ(button_of("wip", "branch-delete").attr("title"),
              "This discards any commits that exist only on this branch.");
    // Another row's "Delete" moves the confirmation.
    h().click(button_of("retry", "branch-delete"));
    EXPECT_EQ(buttons_of("wip"), (std::vector<std::string>{"Create PR", "Delete"}));
    EXPECT_EQ(buttons_of("retry"), (std::vector<std::string>{"Create PR", "Really delete?"}));
    // The confirmed delete is forced as well, and the button goes back to "Delete".
    h().click(button_of("retry", "branch-delete"));
    EXPECT_EQ(calls, (std::vector<std::string>{"delete retry -D"}));
    EXPECT_EQ(buttons_of("retry"), (std::vector<std::string>{"Create PR", "Delete"}));

    calls.clear();
    h().click(button_of("wip", "branch-create-pr"));
    // "Delete all merged" deletes each merged row in list order, after the PR call already
    // recorded.
    for (auto b : h().select(".branches-cleanup button"))
        if (b.text() == "Delete all merged") h().click(b);
    EXPECT_EQ(calls, (std::vector<std::string>{"pr wip", "delete old-a -D", "delete old-b -D"}));

    // A fresh mount forgets a pending confirmation.
    h().click(button_of("wip", "branch-delete"));
    // The click leaves wip pending, and mount makes a new Harness, so the new panel shows a plain
    // Delete.
    mount(bp::BranchRows(sample()));
    EXPECT_EQ(buttons_of("wip"), (std::vector<std::string>{"Create PR", "Delete"}));
}

TEST_F(Panel, BusyRowSpinsOthersStayEnabled) {
    mount(bp::BranchRows(sample()), std::nullopt, std::string("wip"));
    auto pr = button_of("wip", "branch-create-pr");
    EXPECT_TRUE(pr.has_attr("disabled"));
    // Both of the busy row's buttons are disabled, and its PR button has a spinner as its first
    // child; other rows keep theirs enabled.
    EXPECT_TRUE(pr.children()[0].has_class("btn-spinner"));
    EXPECT_EQ(pr.text(), "Creating…");
    EXPECT_EQ(pr.attr("title"), "Pushing and opening the pull request…");
    auto del = button_of("wip", "branch-delete");
    EXPECT_TRUE(del.has_attr("disabled"));
    EXPECT_EQ(del.text(), "Deleting…");
    EXPECT_FALSE(button_of("retry", "branch-create-pr").has_attr("disabled"));
    EXPECT_FALSE(button_of("old-a", "branch-delete").has_attr("disabled"));
}

TEST_F(Panel, ClosesOnBackdropAndCrossOnly) {
    mount(bp::BranchRows(sample()));
    // A click inside the body records nothing, while the cross and the backdrop each call on_close
    // once.
    h().click(h().first(".modal-body"));
    EXPECT_TRUE(calls.empty());
    h().click(h().first(".modal-close"));
    h().click(h().first(".modal-backdrop"));
    EXPECT_EQ(calls, (std::vector<std::string>{"close", "close"}));
}

TEST_F(Panel, MarksAndListingsRenderOnlyTheRowsTheyChange) {
    // The host passes the list and busy value down from these signals, so setting them re-renders
    // in place rather than through a new mount.
    support::BranchesHostProps props{ui::Signal<bp::SharedBranchRows>(std::make_shared<const bp::BranchRows>(sample())),
                    ui::Signal<std::optional<std::string>>(std::nullopt)};
    harness = std::make_unique<Harness>();
    h().mount<support::BranchesHost>(props);
    // render_counts maps each row's name to how often that row has rendered.
    auto renders = [&] { return h().render_counts<bp::BranchRow>(); };
    // Rows rendered since `before`, by name.
    auto rendered_since = [&](const std::map<std::string, std::uint64_t>& before) {
        std::vector<std::string> out;
        for (const auto& [name, n] : renders())
            if (!before.count(name) || before.at(name) != n) out.push_back(name);
        return out;
    };
    using Names = std::vector<std::string>;
    auto r = renders();
    // One entry per row after the first render.
    ASSERT_EQ(r.size(), sample().size());

    // Marking one row busy renders only that row.
    props.busy.set(std::string("wip"));
    h().settle();
    EXPECT_EQ(rendered_since(r), Names{"wip"});
    EXPECT_EQ(button_of("wip", "branch-delete").text(), "Deleting…");

    r = renders();
    // Moving the busy mark renders both the old row and the new one.
    props.busy.set(std::string("retry"));
    h().settle();
    EXPECT_EQ(rendered_since(r), (Names{"retry", "wip"}));
    EXPECT_FALSE(button_of("wip", "branch-delete").has_attr("disabled"));
    EXPECT_TRUE(button_of("retry", "branch-create-pr").has_attr("disabled"));

    r = renders();
    // A merged delete only calls back and renders no row; the confirmation that follows renders
    // wip alone.
    h().click(button_of("old-b", "branch-delete"));  // merged: deletes at once, asks nothing
    h().click(button_of("wip", "branch-delete"));
    EXPECT_EQ(rendered_since(r), Names{"wip"});
    EXPECT_EQ(buttons_of("wip"), (Names{"Create PR", "Really delete?"}));

    // The same branches listed again render nothing; a changed one renders
    // alone and keeps the busy mark.
    r = renders();
    // A new pointer to equal rows renders nothing, so unchanged rows count as unchanged even from
    // a new list.
    props.list.set(std::make_shared<const bp::BranchRows>(sample()));
    h().settle();
    EXPECT_EQ(rendered_since(r), Names{});
    auto changed = sample();
    // Index 5 of sample() is retry.
    changed[5].ahead = 6;  // retry
    props.list.set(std::make_shared<const bp::BranchRows>(changed));
    h().settle();
    EXPECT_EQ(rendered_since(r), Names{"retry"});
    EXPECT_EQ(row("retry").children()[1].text(), "#7 closed · 6 ahead");
    EXPECT_TRUE(button_of("retry", "branch-create-pr").has_attr("disabled"));
    // The pending confirmation on wip survives the new list.
    EXPECT_EQ(buttons_of("wip"), (Names{"Create PR", "Really delete?"}));

    // Clearing busy enables retry's PR button again.
    props.busy.set(std::nullopt);
    h().settle();
    EXPECT_FALSE(button_of("retry", "branch-create-pr").has_attr("disabled"));
}

}  // namespace
