// The run button (offer, running, review lock) and the pull-request area
// (error line, head, rows with their lock, the branch's card for other flows).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "components/run_panel.hpp"
#include "ui/testing.hpp"

namespace rp = corvane::components::run_panel;
using services::probe::PrBrief;
using services::probe::RepoStatus;
using ui::testing::Harness;

namespace {

// Builds a brief whose title and link both come from the number, so pr("12") gives title "PR 12";
// rows can then be told apart by number alone.
PrBrief pr(std::string n) {
    PrBrief b;
    b.number = n;
    b.title = "PR " + n;
    b.url = "https://example.test/pull/" + n;
    return b;
}

// The branch is always "main", which is why the review tooltip below expects "No open pull request
// for `main`".
RepoStatus status(unsigned changes = 0, unsigned unmerged = 0) {
    RepoStatus s;
    s.branch = "main";
    s.changes = changes;
    s.unmerged = unmerged;
    return s;
}

}  // namespace

// Each row feeds the probe, flow, picked PR and started flag through affordance(), then checks the
// button's label, disabled state and tooltip. Examples: a started commit flow with one change
// offers "Commit 1 file again", while a started commit flow with a clean tree and nothing unmerged
// is disabled as "Nothing to commit".
TEST(RunButton, TextDisabledAndTooltip) {
    const std::string lock(rp::kButtonLockText);
    struct Case {
        std::optional<RepoStatus> st;
        bool probing;
        const char* flow;
        const char* pr;
        bool started, running_here, locked;
        const char* text;
        bool disabled;
        std::string title;
    } cases[] = {
        {std::nullopt, true, "commit_and_pr", "", false, false, false, "Checking…", true,
         "Still reading this repository"},
        {std::nullopt, false, "commit_and_pr", "", false, false, false, "Start run", false, ""},
        {status(1), false, "commit_and_pr", "", true, false, false, "Commit 1 file again", false, ""},
        {status(0, 0), false, "commit_and_pr", "", true, false, false, "Nothing to commit", true,
         "The working tree is clean and the branch has nothing the base branch does not — there is nothing for "
         "this flow to do"},
        {status(0, 2), false, "commit_and_pr", "", false, true, false, "Running…", true, ""},
        {status(), false, "review_and_merge", "", false, false, false, "No pull request", true,
         "No open pull request for `main`"},
        {status(), false, "review_and_merge", "15", false, false, true, "Review #15", true, lock},
        {status(), false, "review_and_merge", "12", false, true, false, "Running…", true, ""},
        {status(), false, "", "", false, false, false, "Start run", false, ""},
    };
    // Each case gets its own counter and harness, so one case's click cannot count toward another.
    for (const auto& c : cases) {
        int runs = 0;
        Harness h;
        h.mount<rp::RunButton>({services::probe::affordance(c.st, c.probing, c.flow, c.pr, c.started), c.running_here,
                                c.locked, [&] { ++runs; }});
        auto b = h.first("button");
        ASSERT_TRUE(b);
        EXPECT_EQ(b.attr("class"), "btn btn-primary");
        EXPECT_EQ(b.text(), c.text);
        EXPECT_EQ(b.has_attr("disabled"), c.disabled) << c.text;
        EXPECT_EQ(b.attr("title"), c.title) << c.text;
        // Only enabled buttons are clicked, and one click must call on_run exactly once.
        if (!c.disabled) {
            h.click(b);
            EXPECT_EQ(runs, 1) << c.text;
        }
    }
}

TEST(RunButton, ReviewLock) {
    using V = std::vector<std::string>;
    // With flow "review_and_merge", the picked PR "15" differs from the running review "12", so
    // the button locks. An empty pick with "12" running also locks.
    EXPECT_TRUE(rp::review_locked("review_and_merge", "15", V{"12"}));
    EXPECT_TRUE(rp::review_locked("review_and_merge", "", V{"12"}));
    // A running review of the same PR as the pick does not lock the button.
    EXPECT_FALSE(rp::review_locked("review_and_merge", "12", V{"12"}));
    EXPECT_FALSE(rp::review_locked("review_and_merge", "12", V{}));
    EXPECT_FALSE(rp::review_locked("review_and_merge", "12", V{""}));  // a review without a picked PR locks nothing
    // With the commit flow, a running review does not lock here.
    EXPECT_FALSE(rp::review_locked("commit_and_pr", "", V{"12"}));
}

namespace {

// The list's fields of a probe, as the workspace passes them; all empty without one.
void show(rp::PrListProps& p, const std::optional<RepoStatus>& st) {
    // Without a probe, all three list fields are reset to empty, matching what the workspace shows
    // before any probe result.
    p.pr = st ? st->pr : std::nullopt;
    p.open_prs = st ? st->open_prs : std::vector<PrBrief>{};
    p.open_prs_error = st ? st->open_prs_error : std::nullopt;
}

// Holds the list's props in a signal, so a test can change them as the workspace would.
class ListHost : public ui::ComponentOf<ui::NoProps> {
public:
    // ListHost takes no props, so render reaches the fixture's signal through this static pointer.
    // It must be set before mounting, or render dereferences null.
    static inline ui::Signal<rp::PrListProps>* props_sig = nullptr;
    // The list reads its props from the signal on each render, and the tests rely on sig.update
    // plus settle re-rendering it.
    ui::Element render() override { return ui::div({ui::cls("graph-col")}, ui::child<rp::PrList>(props_sig->get())); }
};

class List : public ::testing::Test {
protected:
    // At most one running review can be given, and it becomes a single-entry running_reviews. Each
    // pick is recorded in picked.
    void mount(std::string flow, std::optional<RepoStatus> st, std::string selected = "",
               std::optional<std::string> running = std::nullopt) {
        rp::PrListProps p;
        p.flow = std::move(flow);
        show(p, st);
        p.selected_pr = std::move(selected);
        if (running) p.running_reviews = {*running};
        p.on_pick = [this](std::string n) { picked.push_back(n); };
        sig = ui::Signal<rp::PrListProps>(p);
        // The signal is assigned before its address is published and the host is mounted, so
        // render never sees an unset pointer.
        ListHost::props_sig = &sig;
        h.mount<ListHost>();
    }
    ui::Signal<rp::PrListProps> sig;
    Harness h;
    std::vector<std::string> picked;
};

}  // namespace

// With PRs 12, 15 and 20, PR 20 picked and review 12 running, the test expects row 15 locked, row
// 20 marked on and row 12 plain.
TEST_F(List, HeadRowsAndLock) {
    RepoStatus s = status();
    s.open_prs = {pr("12"), pr("15"), pr("20")};
    mount("review_and_merge", s, "20", std::string("12"));
    EXPECT_EQ(h.first(".pr-list-head").text(), "3 open pull requests");
    auto rows = h.select(".pr-list .pr-list-item");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].attr("class"), "pr-list-item");
    EXPECT_EQ(rows[0].attr("title"), "");
    EXPECT_EQ(rows[1].attr("class"), "pr-list-item pr-list-item-locked");
    EXPECT_EQ(rows[1].attr("title"), std::string(rp::kRowLockText));
    EXPECT_EQ(rows[2].attr("class"), "pr-list-item pr-list-item-on");
    EXPECT_TRUE(rows[0].children()[0].has_class("pr-card"));

    // The picked list stays at {"12"}: the locked title and the link both add nothing.
    h.click(h.select(".pr-title")[1]);  // locked: nothing
    h.click(h.select(".pr-title")[0]);
    h.click(h.select("a.pr-link")[0]);  // the link opens the PR, it does not pick the row
    EXPECT_EQ(picked, std::vector<std::string>{"12"});

    // The review ends: the row unlocks at once.
    sig.update([](rp::PrListProps& p) { p.running_reviews.clear(); });
    // settle flushes the re-render caused by the signal update before the row's class is read
    // again.
    h.settle();
    EXPECT_EQ(h.select(".pr-list-item")[1].attr("class"), "pr-list-item");
    h.click(h.select(".pr-title")[1]);
    EXPECT_EQ(picked, (std::vector<std::string>{"12", "15"}));
}

// A single PR makes the head singular: "1 open pull request".
TEST_F(List, OnePrErrorNothingAndOtherFlows) {
    RepoStatus one = status();
    one.open_prs = {pr("7")};
    mount("review_and_merge", one);
    EXPECT_EQ(h.first(".pr-list-head").text(), "1 open pull request");

    RepoStatus err = status();
    err.open_prs = {pr("7")};
    // Even with a PR listed, an error replaces both head and list. The angle brackets come back
    // verbatim in the text, so the message is rendered as text.
    err.open_prs_error = "gh: <not> logged in";
    sig.update([&](rp::PrListProps& p) { show(p, err); });
    h.settle();
    EXPECT_EQ(h.first(".pr-list-error").text(), "Couldn't check for open pull requests: gh: <not> logged in");
    EXPECT_FALSE(h.first(".pr-list"));
    EXPECT_FALSE(h.first(".pr-list-head"));

    sig.update([&](rp::PrListProps& p) { show(p, status()); });
    h.settle();
    // A probe with no open PRs, like no probe at all, leaves the column empty.
    EXPECT_TRUE(h.first(".graph-col").children().empty());
    sig.update([&](rp::PrListProps& p) { show(p, std::nullopt); });
    h.settle();
    EXPECT_TRUE(h.first(".graph-col").children().empty());

    // Other flows: the card of the branch's pull request, not the list.
    RepoStatus branch = status();
    // In a flow other than review, only the branch's own PR (8) is shown as a single card, even
    // though two PRs are open.
    branch.open_prs = {pr("7"), pr("8")};
    branch.pr = pr("8");
    sig.update([&](rp::PrListProps& p) {
        p.flow = "commit_and_pr";
        show(p, branch);
    });
    h.settle();
    EXPECT_FALSE(h.first(".pr-list"));
    auto cards = h.select(".pr-card");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(h.first(".pr-number").text(), "#8");
}
