// Branch actions with real git and a fake gh: listing into the panel,
// deleting (the merged rows only on evidence), opening a pull request, the
// late results of another repository, and the base-branch dialog.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "screens/workspace/branch_actions.hpp"
#include "services/model/store.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

namespace ws = corvane::screens::workspace;
namespace store = services::store;
using services::forge::Forge;
using ui::testing::Harness;
using ui::testing::Node;

namespace {

// The argument list the branch listing is expected to pass to gh; each test registers its canned
// answer for the listing against it.
const std::vector<std::string> kGhList = {"pr",      "list", "--state", "all",
                                          "--limit", "200",  "--json",  "number,title,state,headRefName,headRefOid"};

// Equality is defaulted so two props with the same paths and forge compare equal member by member.
struct HostProps {
    std::vector<std::string> paths;  // repositories of the folder
    Forge forge;
    bool operator==(const HostProps&) const = default;
};

// The workspace's branch cells and overlays, with one "Branches" and one
// base button per repository.
class Host : public ui::ComponentOf<HostProps> {
public:
    // cells is declared before actions because actions is built from a reference to it, and
    // members are initialised in declaration order.
    ws::BranchCells cells{};
    ws::BranchActions actions{cells, tasks()};

    // The constructor sets this, so it points at the most recently built host; host() dereferences
    // it and is only valid after mount().
    static inline Host* mounted = nullptr;  // the test reaches the cells through it

    // Seeds the cells from the props: one store::Repo per path and the stored base branches, so a
    // base saved before mounting already shows on its button.
    Host() {
        mounted = this;
        std::vector<store::Repo> repos;
        for (const auto& p : props().paths) repos.push_back(store::Repo::from_path(p));
        cells.repos.set(std::move(repos));
        cells.repo_bases.set(store::load_repo_bases());
    }
    // Each path gets a status carrying the host's forge, so the overlay's ForgeMap knows the forge
    // of every repository. Each lambda captures its path by value, so each button opens its own
    // repository. The overlay and dialog come after all the buttons.
    ui::Element render() override {
        std::vector<ui::Element> kids;
        services::driver::StatusMap statuses;
        for (const auto& p : props().paths) {
            services::probe::RepoStatus status;
            status.forge = props().forge;
            statuses.put(p, std::move(status));
            kids.push_back(ui::button(
                {ui::cls("open-branches"), ui::on_click([this, p] { actions.open_panel(p, props().forge); })},
                "Branches"));
            kids.push_back(ui::button({ui::cls("open-base"), ui::on_click([this, p] { actions.open_base_dialog(p); })},
                                      actions.base_button_text(p)));
        }
        kids.push_back(actions.branches_overlay(ws::ForgeMap(statuses)));
        kids.push_back(actions.base_dialog());
        return ui::div({}, std::move(kids));
    }
};

class Branches : public ::testing::Test {
protected:
    // With no paths given, the host shows only the fixture's repository.
    void mount(Forge forge = Forge::github(), std::vector<std::string> paths = {}) {
        if (paths.empty()) paths = {repo.dir()};
        h.mount(ui::child<Host>(HostProps{paths, forge}));
    }
    Host& host() { return *Host::mounted; }
    // Clicks the dialog button with that text (nodes go stale after a click).
    void press(const std::string& text) {
        // The last button with that text wins. A failed ASSERT_TRUE only returns from this helper,
        // so the test goes on unless it checks HasFatalFailure.
        Node hit;
        for (auto b : h.select(".modal-body .field-row button"))
            if (b.text() == text) hit = b;
        ASSERT_TRUE(hit) << text;
        h.click(hit);
    }
    // The first wait makes sure loading has begun or rows already show, so a listing that has not
    // started yet is not taken as finished. The second waits up to 20000 for the loading mark to
    // go away and prints the page on failure.
    void open(std::size_t i = 0) {
        h.click(h.select("button.open-branches")[i]);
        ASSERT_TRUE(h.run_until([&] { return !h.by_class("branches-loading").empty() || h.first(".branch-row"); }));
        ASSERT_TRUE(h.run_until([&] { return h.by_class("branches-loading").empty(); }, 20000)) << h.text();
    }
    // Matches on the first child's text and returns an empty Node when no row has that name, which
    // the tests use as false.
    Node row(const std::string& name) {
        for (auto r : h.select(".branch-row"))
            if (r.children()[0].text() == name) return r;
        return {};
    }
    // Splits git's output on newlines and skips empty pieces, so the trailing newline adds no
    // name. For "grew\nmain\n", the loop yields "grew" at 0, "main" at 5, and an empty piece at 10
    // that is dropped before the npos break.
    std::vector<std::string> local_branches() {
        std::vector<std::string> out;
        std::string all = repo.git_out({"branch", "--format=%(refname:short)"});
        std::size_t at = 0;
        while (at <= all.size()) {
            auto nl = all.find('\n', at);
            std::string name = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!name.empty()) out.push_back(name);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }
    // Each commit adds a new file named after the branch and its index, so commits never conflict.
    // main is checked out again at the end, so later git calls start from main.
    void commits_on(const std::string& name, int n, const std::string& from = "main") {
        repo.git({"checkout", "-q", "-b", name, from});
        for (int i = 0; i < n; ++i) {
            repo.write(name + std::to_string(i) + ".txt", "x");
            repo.commit_all(name + " " + std::to_string(i));
        }
        repo.git({"checkout", "-q", "main"});
    }
    // --no-ff always makes a merge commit. The push brings the merge onto origin/main, where the
    // panel compares branches.
    void merge_and_push(const std::string& name) {
        repo.git({"merge", "-q", "--no-ff", "-m", "Merge " + name, name});
        repo.git({"push", "-q", "origin", "main"});
    }

    // Declaration order matters: env exists before repo and cli, and cli is built from env.bin().
    // The harness is destroyed first, in reverse order.
    support::IsolatedEnv env;
    support::TempRepo repo;
    support::FakeCli cli{env.bin()};
    Harness h;
};

// Four branches are set up: landed is merged and pushed; grew is merged and pushed, then gets one
// more commit; squashed has two commits that never reach main. Each has a merged request in the
// fake listing.
TEST_F(Branches, DeleteAllMergedKeepsABranchWithCommitsTheRequestLacks) {
    commits_on("landed", 1);
    merge_and_push("landed");
    commits_on("grew", 1);
    merge_and_push("grew");
    repo.git({"checkout", "-q", "grew"});
    repo.write("late.txt", "after the merge");
    repo.commit_all("after the merge");
    repo.git({"checkout", "-q", "main"});
    commits_on("squashed", 2);  // squash-merged: its tip is the request's head, not on main
    const std::string squashed_head = repo.git_out({"rev-parse", "squashed"});
    // grew~1 is grew's tip before the late commit, so grew's request head lacks that late commit.
    const std::string grew_head = repo.git_out({"rev-parse", "grew~1"});
    cli.on("gh", kGhList,
           R"([{"number": 1, "title": "Landed", "state": "MERGED", "headRefName": "landed", "headRefOid": "0000"},
               {"number": 2, "title": "Grew", "state": "MERGED", "headRefName": "grew", "headRefOid": ")" +
               grew_head + R"("},
               {"number": 3, "title": "Squashed", "state": "MERGED", "headRefName": "squashed", "headRefOid": ")" +
               squashed_head + R"("}])");
    // The expected outcome is that landed and squashed are deleted and grew is kept with an
    // explanation.
    mount();
    open();
    // All three rows must be listed before the cleanup button is pressed.
    ASSERT_TRUE(row("landed") && row("grew") && row("squashed")) << h.text();
    Node all;
    for (auto b : h.select(".branches-cleanup button"))
        if (b.text() == "Delete all merged") all = b;
    ASSERT_TRUE(all);
    h.click(all);
    // The three deletions overlap and the first to end clears the busy mark,
    // so wait for the listing that no longer has either deleted branch.
    ASSERT_TRUE(h.run_until(
        [&] {
            return h.first(".modal-body .pr-list-error") && !row("landed") && !row("squashed") &&
                   !host().cells.branch_busy.peek() && h.by_class("branches-loading").empty();
        },
        20000))
        << h.text();

    // squashed is gone even though its commits are not on main; grew stays.
    EXPECT_EQ(local_branches(), (std::vector<std::string>{"grew", "main"}));
    EXPECT_EQ(h.first(".modal-body .pr-list-error").text(),
              "Couldn't delete grew: it has commits that the merged pull request does not hold — look at them with "
              "`git log origin/main..grew`, then delete it with `git branch -D grew` if they are not needed");
    EXPECT_TRUE(row("grew"));
    EXPECT_FALSE(row("squashed"));
}

// A row's delete takes two clicks. A branch removed outside the panel makes git's own error the
// shown message.
TEST_F(Branches, ConfirmedDeleteForcesAndGitRefusalsAreShown) {
    commits_on("wip", 1);
    commits_on("doomed", 1);
    cli.on("gh", kGhList, "[]");
    mount();
    open();
    // Returns an empty Node once the row is gone, so the clicks become no-ops rather than crashes.
    auto del = [&](const std::string& name) {
        for (auto b : row(name).children())
            if (b.has_class("branch-delete")) return b;
        return Node{};
    };
    h.click(del("wip"));
    h.click(del("wip"));  // "Really delete?"
    ASSERT_TRUE(h.run_until([&] { return !row("wip") && h.by_class("branches-loading").empty(); }, 20000)) << h.text();
    // Only wip is gone; doomed and main remain.
    EXPECT_EQ(local_branches(), (std::vector<std::string>{"doomed", "main"}));
    EXPECT_FALSE(h.first(".modal-body .pr-list-error"));

    // Deleted behind the panel's back: git's refusal is the message.
    repo.git({"branch", "-D", "doomed"});
    // The panel still lists doomed because the listing was not refreshed after the outside
    // deletion.
    h.click(del("doomed"));
    h.click(del("doomed"));
    ASSERT_TRUE(h.run_until([&] { return static_cast<bool>(h.first(".modal-body .pr-list-error")); }, 20000));
    std::string msg = h.first(".modal-body .pr-list-error").text();
    // rfind with a start position of 0 is a starts-with check.
    EXPECT_EQ(msg.rfind("Couldn't delete doomed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("while running: `git branch -D doomed`"), std::string::npos) << msg;
    // After the refusal the panel lists again and drops doomed, and the busy mark is cleared.
    ASSERT_TRUE(h.run_until([&] { return !row("doomed") && h.by_class("branches-loading").empty(); }, 20000));
    EXPECT_FALSE(host().cells.branch_busy.peek());
}

// Any "gh pr create" call gets the URL. After origin is removed, the push that comes before
// creating the request fails, and that failure becomes the branch message.
TEST_F(Branches, PullRequestActionAndItsFailedPush) {
    commits_on("feature", 2);
    cli.on("gh", kGhList, "[]");
    cli.on_prefix("gh", {"pr", "create"}, "https://github.com/acme/w/pull/8\n");
    mount();
    open();
    Node pr;
    for (auto b : row("feature").children())
        if (b.has_class("branch-create-pr")) pr = b;
    ASSERT_TRUE(pr);
    h.click(pr);
    // The busy mark is set to the branch name as soon as the click is handled, before the work
    // ends.
    EXPECT_EQ(host().cells.branch_busy.peek(), std::optional<std::string>("feature"));
    ASSERT_TRUE(h.run_until([&] { return !host().cells.branch_busy.peek(); }, 20000));
    EXPECT_FALSE(host().cells.branch_message.peek());
    // args[1] of the last gh call is "create", so the request was really created.
    EXPECT_EQ(cli.calls_of("gh").back().args[1], "create");

    repo.git({"remote", "remove", "origin"});
    // This only lets a pending listing finish; its result is not checked.
    h.run_until([&] { return h.by_class("branches-loading").empty(); }, 20000);
    // The button is looked up again because nodes go stale after clicks.
    for (auto b : row("feature").children())
        if (b.has_class("branch-create-pr")) pr = b;
    h.click(pr);
    ASSERT_TRUE(h.run_until([&] { return static_cast<bool>(host().cells.branch_message.peek()); }, 20000));
    const std::string msg = *host().cells.branch_message.peek();
    EXPECT_EQ(msg.rfind("Couldn't open a pull request for feature: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("while running: `git push -u origin feature`"), std::string::npos) << msg;
}

// The listing fails with exit status 4 and gh's error text, for two repositories.
TEST_F(Branches, ListingErrorAndAnotherRepositorysLateResult) {
    cli.on("gh", kGhList, "", "gh: not logged in", 4);
    support::TempRepo other;
    mount(Forge::github(), {repo.dir(), other.dir()});
    open(0);
    EXPECT_NE(h.first(".modal-body .pr-list-error").text().find("Couldn't read branches: gh: not logged in"),
              std::string::npos);
    // The panel head names the first repository even though its listing failed.
    EXPECT_EQ(h.first(".modal-head span").text(), "Branches — " + store::Repo::from_path(repo.dir()).name);

    // A listing of the first repository that ends while the second one's
    // panel is open does not show there.
    h.click(h.first(".modal-close"));
    // Both panels are opened without a forge. The first repository's listing is still running when
    // the second panel opens.
    host().actions.open_panel(repo.dir(), Forge::none());
    host().actions.open_panel(other.dir(), Forge::none());
    ASSERT_TRUE(h.run_until([&] { return static_cast<bool>(h.first(".branch-row")); }, 20000));
    // settle lets the first repository's late listing arrive before the checks.
    h.settle();
    EXPECT_EQ(h.first(".modal-head span").text(), "Branches — " + store::Repo::from_path(other.dir()).name);
    // The second repository's name in the head and a single row show the late listing was dropped.
    EXPECT_EQ(h.select(".branch-row").size(), 1u);
}

// Saving stores the trimmed name, × stores nothing, Clear and an all-blank save remove the entry,
// and only a backdrop click closes the dialog.
TEST_F(Branches, BaseDialogSavesTrimmedClearsAndCloses) {
    mount();
    auto base_button = [&] { return h.first("button.open-base"); };
    EXPECT_EQ(base_button().text(), "Base: auto");
    h.click(base_button());
    EXPECT_EQ(h.first(".modal-head span").text(), "Base branch — " + store::Repo::from_path(repo.dir()).name);
    auto field = h.first(".modal-body label.field input");
    EXPECT_EQ(field.attr("placeholder"), "auto-detected (origin/HEAD, then main, then master)");
    EXPECT_EQ(field.value(), "");
    // The surrounding blanks must be trimmed to "develop" on save.
    h.input(field, "  develop  ");
    press("Save");
    EXPECT_FALSE(h.first(".modal-backdrop"));
    EXPECT_EQ(base_button().text(), "Base: develop");
    // The base is persisted under the repository's path, not only shown on the button.
    EXPECT_EQ(store::load_repo_bases().base.at(repo.dir()), "develop");

    // Typing and closing with × stores nothing; the field shows the stored value again.
    h.click(base_button());
    EXPECT_EQ(h.first(".modal-body input").value(), "develop");
    h.input(h.first(".modal-body input"), "release");
    h.click(h.first(".modal-close"));
    EXPECT_EQ(base_button().text(), "Base: develop");
    h.click(base_button());
    EXPECT_EQ(h.first(".modal-body input").value(), "develop");

    // Clearing removes the stored entry and resets the dialog's base_text cell to empty.
    press("Clear (use auto-detection)");
    EXPECT_EQ(base_button().text(), "Base: auto");
    EXPECT_EQ(store::load_repo_bases().base.count(repo.dir()), 0u);
    EXPECT_EQ(host().cells.base_text.peek(), "");

    // Only blanks remove the entry too; a click inside the dialog keeps it open.
    h.click(base_button());
    // A click inside the modal body does not reach the backdrop's close handler.
    h.click(h.first(".modal-body"));
    EXPECT_TRUE(h.first(".modal-backdrop"));
    h.input(h.first(".modal-body input"), "   ");
    press("Save");
    EXPECT_EQ(base_button().text(), "Base: auto");
    h.click(base_button());
    h.click(h.first(".modal-backdrop"));
    EXPECT_FALSE(h.first(".modal-backdrop"));
}

}  // namespace
