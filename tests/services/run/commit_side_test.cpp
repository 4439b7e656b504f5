#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/run/flow.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::graph::ProposalItem;
using services::graph::RunState;
using support::run_task;

namespace {

using Map = std::map<std::string, std::string>;

std::string artifact(const flow::StepOutcome& o, const std::string& name) {
    for (const auto& [k, v] : o.artifacts)
        if (k == name) return v;
    ADD_FAILURE() << "no artifact " << name;
    return {};
}

class Commit : public ::testing::Test {
protected:
    RunState state(Map artifacts) const {
        RunState st;
        st.artifacts = std::move(artifacts);
        return st;
    }
    // The checklist as the approval left it on a record.
    static void checklist(RunState& st, const std::string& id, std::vector<std::pair<std::string, bool>> ticks) {
        auto& items = st.runs[id].items;
        for (auto& [path, on] : ticks) items.push_back(ProposalItem{path, path, "modified", on});
    }
    std::string head() const { return repo.git_out({"rev-parse", "--short", "HEAD"}); }
    std::string branch() const { return repo.git_out({"branch", "--show-current"}); }
    std::vector<std::string> files_of_head() const {
        std::vector<std::string> out;
        std::string all = repo.git_out({"show", "--name-only", "--format=", "HEAD"});
        for (auto& l : base::text::lines(all)) out.push_back(l);
        return out;
    }

    support::IsolatedEnv env;
    support::TempRepo repo;
};

TEST_F(Commit, ProtectedBranchOpensATopicBranchFirst) {
    repo.write("README.md", "changed\n");
    std::string main_before = repo.git_out({"rev-parse", "main"});
    auto r = run_task(flow::commit(repo.dir(), state({{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/x"},
                                                      {"commit_paths", "README.md"}, {"commit_subject", "feat: x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(branch(), "feat/x");
    EXPECT_EQ(repo.git_out({"rev-parse", "main"}), main_before);
    EXPECT_EQ(o.summary, head() + " on feat/x");
    EXPECT_EQ(o.artifacts, (flow::Artifacts{{"work_branch", "feat/x"}, {"commit_sha", head()}}));
    EXPECT_EQ(o.detail.rfind("created and switched to feat/x\nstaged 1 file(s)\n[feat/x ", 0), 0u) << o.detail;
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "feat: x");  // a single -m
    EXPECT_FALSE(o.nothing_to_do);
}

TEST_F(Commit, TakenBranchNameGetsTheTimeOfDay) {
    repo.git({"branch", "feat/x"});
    repo.write("README.md", "changed\n");
    auto r = run_task(flow::commit(repo.dir(), state({{"branch", "main"}, {"base", "main"}, {"branch_name", "feat/x"},
                                                      {"commit_subject", "feat: x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::smatch m;
    std::string work = artifact(r.value(), "work_branch");
    ASSERT_TRUE(std::regex_match(work, m, std::regex(R"(feat/x-([01]\d|2[0-3])[0-5]\d[0-5]\d)"))) << work;
    EXPECT_EQ(branch(), work);
    EXPECT_EQ(r.value().detail.rfind("created and switched to " + work + "\n", 0), 0u);
    // No checklist and no "commit_paths": nothing staged, nothing committed, still done.
    EXPECT_EQ(r.value().summary, head() + " already on " + work);
    EXPECT_EQ(r.value().detail, "created and switched to " + work + "\nnothing to stage — " + head() +
                                      " already committed\n");
    EXPECT_FALSE(r.value().nothing_to_do);
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), " M README.md");
}

TEST_F(Commit, TwoOfThreeTickedAndAPreStagedUnapprovedFileUnstaged) {
    for (auto f : {"a.txt", "b.txt", "c.txt"}) repo.write(f, "v1\n");
    repo.commit_all("three");
    repo.git({"checkout", "-q", "-b", "topic"});
    for (auto f : {"a.txt", "b.txt", "c.txt"}) repo.write(f, "v2\n");
    repo.git({"add", "a.txt", "c.txt"});  // a approved and staged already, c staged but not approved

    RunState st = state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt\nb.txt\nc.txt"},
                         {"commit_subject", "fix: two"}, {"commit_body", "Because.\n"}});
    checklist(st, "commit", {{"a.txt", true}, {"b.txt", true}, {"c.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string d = r.value().detail;
    EXPECT_EQ(d.rfind("already on topic, committing there\nstaged 1 file(s)\n1 path(s) already staged\n"
                      "unstaged 1 path(s) that were not approved (working tree untouched):\n  c.txt\n[topic ",
                      0),
              0u)
        << d;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), " M c.txt");  // unstaged, working copy kept
    EXPECT_EQ(support::read_file(repo.path() / "c.txt"), "v2\n");
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "fix: two\n\nBecause.");
    EXPECT_EQ(r.value().summary, head() + " on topic");
}

TEST_F(Commit, StagesFromItsOwnRecordNotTheOneCalledCommit) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("mine.txt", "m\n");
    repo.write("other.txt", "o\n");
    RunState st = state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "mine.txt\nother.txt"},
                         {"commit_subject", "feat: mine"}});
    checklist(st, "commit", {{"other.txt", true}});
    checklist(st, "commit_2", {{"mine.txt", true}, {"other.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st, "commit_2"));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"mine.txt"}));
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "?? other.txt");
}

TEST_F(Commit, ChecklistWithNothingTickedStagesNothing) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("a.txt", "a\n");
    std::string before = head();
    RunState st = state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "a.txt"}, {"commit_subject", "s"}});
    checklist(st, "commit", {{"a.txt", false}});
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no files selected to stage");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(repo.git_out({"status", "--porcelain"}), "?? a.txt");
}

TEST_F(Commit, WithoutChecklistThePathsComeFromTheScan) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("new dir/n.txt", "n\n");
    repo.write("README.md", "x\n");
    RunState st = state({{"branch", "topic"}, {"base", "main"}, {"commit_paths", "README.md\n  \nnew dir/n.txt\n"},
                         {"commit_subject", "feat: scan"}, {"commit_body", "  \n"}});
    st.runs["commit"];  // the ungated step's record has no checklist
    auto r = run_task(flow::commit(repo.dir(), st));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(files_of_head(), (std::vector<std::string>{"README.md", "new dir/n.txt"}));
    EXPECT_EQ(repo.git_out({"log", "-1", "--format=%B"}), "feat: scan");  // a blank body is left out
}

TEST_F(Commit, FailuresCarryTheCommandError) {
    struct Case {
        const char* name;
        Map artifacts;
        std::string want;  // part of the message
    };
    std::vector<Case> cases = {
        {"empty subject", {{"branch", "topic"}, {"base", "main"}, {"commit_paths", "README.md"}},
         "while running: `git commit -m `"},
        {"branch name git refuses",
         {{"branch", "main"}, {"base", "main"}, {"branch_name", "bad..name"}, {"commit_subject", "s"}},
         "while running: `git check-ref-format --branch bad..name`"},
        {"option-like branch name",
         {{"branch", "main"}, {"base", "main"}, {"branch_name", "--orphan"}, {"commit_subject", "s"}},
         "refusing the branch name `--orphan`"},
    };
    for (const auto& c : cases) {
        support::TempRepo r;
        r.git({"checkout", "-q", "-b", "topic"});
        r.write("README.md", "changed\n");
        std::string before = r.git_out({"rev-parse", "HEAD"});
        auto result = run_task(flow::commit(r.dir(), state(c.artifacts)));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().message.find(c.want), std::string::npos) << c.name << ": " << result.error().message;
        EXPECT_TRUE(result.error().remedies.empty());
        EXPECT_EQ(r.git_out({"rev-parse", "HEAD"}), before) << c.name;
        EXPECT_EQ(r.git_out({"branch", "--show-current"}), "topic") << c.name;
    }
}

TEST_F(Commit, UnreadableStatusFailsInsteadOfStagingEverything) {
    support::TempDir plain;
    auto r = run_task(flow::commit(plain.str(), state({{"branch", "topic"}, {"base", "main"},
                                                       {"commit_paths", "a.txt"}, {"commit_subject", "s"}})));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("while running: `git status --porcelain`"), std::string::npos)
        << r.error().message;
}

TEST_F(Commit, PushPublishesTheWorkBranch) {
    repo.git({"checkout", "-q", "-b", "feat/x"});
    repo.write("f.txt", "f\n");
    repo.commit_all("feat");
    auto r = run_task(flow::push(repo.dir(), state({{"work_branch", "feat/x"}})));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "pushed feat/x");
    EXPECT_EQ(r.value().artifacts, (flow::Artifacts{{"push_output", r.value().detail}}));
    auto in_origin = support::run_sync({"git", "rev-parse", "refs/heads/feat/x"}, repo.origin().string());
    EXPECT_EQ(base::text::trim(in_origin.out), repo.git_out({"rev-parse", "HEAD"}));
    EXPECT_EQ(repo.git_out({"rev-parse", "--abbrev-ref", "feat/x@{u}"}), "origin/feat/x");
}

TEST_F(Commit, PushFailures) {
    auto missing = run_task(flow::push(repo.dir(), state({{"work_branch", "nope"}})));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("while running: `git push -u origin nope`"), std::string::npos)
        << missing.error().message;

    auto option = run_task(flow::push(repo.dir(), state({{"work_branch", "--mirror"}})));
    ASSERT_FALSE(option.ok());
    EXPECT_NE(option.error().message.find("refusing the branch name `--mirror`"), std::string::npos);
    // Nothing reached origin but its own main.
    auto refs = support::run_sync({"git", "for-each-ref", "--format=%(refname)"}, repo.origin().string());
    EXPECT_EQ(base::text::trim(refs.out), "refs/heads/main");
}

TEST_F(Commit, OpenPrOnGithubAndAzure) {
    support::FakeCli cli(env.bin());
    cli.on("gh", {"pr", "create", "--base", "main", "--head", "feat/x", "--title", "Add x", "--body", "## What changed\n- x"},
           "Warning: 1 uncommitted change\nhttps://github.com/acme/widget/pull/7\n");
    cli.on("az",
           {"repos", "pr", "create", "--source-branch", "feat/x", "--target-branch", "main", "--title", "Add x",
            "--description", "## What changed\n- x", "--output", "json"},
           R"({"pullRequestId": 42, "repository": {"webUrl": "https://dev.azure.com/acme/widget/_git/widget"}})");
    Map art{{"base", "main"}, {"work_branch", "feat/x"}, {"pr_title", "Add x"}, {"pr_body", "## What changed\n- x"}};

    art["forge"] = "github";
    auto gh = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_TRUE(gh.ok()) << gh.error().message;
    EXPECT_EQ(gh.value().summary, "https://github.com/acme/widget/pull/7");
    EXPECT_EQ(gh.value().detail, "https://github.com/acme/widget/pull/7");
    EXPECT_EQ(gh.value().artifacts, (flow::Artifacts{{"pr_url", "https://github.com/acme/widget/pull/7"}}));
    ASSERT_EQ(cli.calls_of("gh").size(), 1u);
    EXPECT_EQ(support::fs::path(cli.calls_of("gh")[0].cwd), support::fs::canonical(repo.path()));

    art["forge"] = "azure";
    auto az = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_TRUE(az.ok()) << az.error().message;
    EXPECT_EQ(az.value().summary, "https://dev.azure.com/acme/widget/_git/widget/pullrequest/42");

    art.erase("forge");  // no preflight ran
    auto none = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "cannot open a pull request on . The branch is pushed — open it by hand.");

    art["forge"] = "github";
    art["pr_title"] = "Other";
    auto failed = run_task(flow::open_pr(repo.dir(), state(art)));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.rfind("fake gh: no canned reply for: pr create", 0), 0u)
        << failed.error().message;
    EXPECT_EQ(cli.calls().size(), 3u);
}

}  // namespace
