// The CPU policy each kind of child runs at, through the real call paths:
// the background queries (a probe, the branch listing, reading the release
// state) below the window's priority, the steps a user runs at ours. Every
// program on PATH here notes its own policy (0 ours, 5 idle) before it does
// its work: git then runs the real git; gh and ssh answer at once.
#include <gtest/gtest.h>

#include <glib.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "services/clients/branches.hpp"
#include "services/clients/probe.hpp"
#include "services/clients/release.hpp"
#include "services/run/flow.hpp"
#include "support/nodes.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::catalogue::StepKind;
using support::run_task;

namespace {

class ChildPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        gchar* git = g_find_program_in_path("git");
        ASSERT_NE(git, nullptr);
        const std::string real_git = git;
        g_free(git);
        auto wrapper = [&](const std::string& name, const std::string& then) {
            const auto path = env.bin() / name;
            support::write_file(path, "#!/bin/sh\necho \"" + name + " $(awk '{print $41}' /proc/$$/stat)\" >> '" +
                                          log.string() + "'\n" + then + "\n");
            support::fs::permissions(path, support::fs::perms::owner_all);
        };
        wrapper("git", "exec '" + real_git + "' \"$@\"");
        wrapper("gh", "echo '[]'");
        wrapper("ssh", "echo remote");
        repo.emplace();
        repo->git({"remote", "set-url", "origin", "https://github.com/acme/repo.git"});
        repo->git({"update-ref", "refs/remotes/origin/main", "HEAD"});
        noted();  // the set-up's own
    }

    // The policies noted since the last call, and by which programs.
    std::set<std::string> noted() {
        std::set<std::string> out;
        if (!support::fs::exists(log)) return out;
        std::istringstream lines(support::read_file(log));
        for (std::string l; std::getline(lines, l);) out.insert(l);
        support::fs::remove(log);
        return out;
    }

    support::IsolatedEnv env;
    support::fs::path log = env.root() / "policies";
    std::optional<support::TempRepo> repo;
};

TEST_F(ChildPolicy, BackgroundQueriesRunIdle) {
    run_task(services::probe::probe(repo->dir()));
    EXPECT_EQ(noted(), (std::set<std::string>{"git 5", "gh 5"})) << "probe";

    auto listed = run_task(services::branches::list(repo->dir(), "main", services::forge::Forge::none()));
    EXPECT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(noted(), (std::set<std::string>{"git 5"})) << "branch listing";

    run_task(services::release::status(repo->dir(), "main"));
    EXPECT_EQ(noted(), (std::set<std::string>{"git 5"})) << "release state";
}

TEST_F(ChildPolicy, StepsTheUserRunsRunAtOurs) {
    auto script = run_task(
        flow::run_script(support::node(StepKind::RunScript, "build", {{"command", "awk '{print $41}' /proc/$$/stat"}}),
                         repo->dir(), [](std::string_view) {}));
    ASSERT_TRUE(script.ok()) << script.error().message;
    EXPECT_EQ(script.value().detail, "0") << "local command";

    auto remote = run_task(flow::run_remote(
        support::node(StepKind::RunRemote, "deploy", {{"host", "box"}, {"command", "true"}}), [](std::string_view) {}));
    ASSERT_TRUE(remote.ok()) << remote.error().message;
    EXPECT_EQ(noted(), (std::set<std::string>{"ssh 0"})) << "ssh command";

    repo->git({"remote", "set-url", "origin", repo->origin().string()});
    repo->git({"checkout", "-q", "-b", "feat/x"});
    repo->write("f.txt", "f\n");
    repo->commit_all("feat");
    noted();
    services::graph::RunState state;
    state.artifacts = {{"work_branch", "feat/x"}};
    auto pushed = run_task(flow::push(repo->dir(), state));
    ASSERT_TRUE(pushed.ok()) << pushed.error().message;
    EXPECT_EQ(noted(), (std::set<std::string>{"git 0"})) << "push";
}

}  // namespace
