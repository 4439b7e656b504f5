/*
 * Runs the run_script and run_remote steps for real: scripts inside a temporary git repository,
 * remote commands against a local sshd from the test support. Each fixture collects streamed lines
 * through Lines and checks the StepResult's summary, detail, the <id>_output and <id>_exit
 * artifacts, and failure messages. Cases cover blank settings, stdin answers and a host written
 * like an ssh option.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/run/flow.hpp"
#include "support/nodes.hpp"
#include "support/sshd.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::catalogue::StepKind;
using services::graph::NodeSpec;
using support::run_task;

namespace {

struct Lines {
    std::vector<std::string> seen;
    // The callback captures this, so the Lines object must outlive any call still holding it.
    services::git::OnLine sink() {
        return [this](std::string_view l) { seen.emplace_back(l); };
    }
};

class Script : public ::testing::Test {
protected:
    // The id defaults to "build", which names the artifacts build_output and build_exit.
    flow::StepResult run(std::map<std::string, std::string> config, std::string id = "build") {
        return run_task(flow::run_script(support::node(StepKind::RunScript, std::move(id), std::move(config)),
                                         repo.dir(), lines.sink()));
    }
    support::IsolatedEnv env;
    support::TempRepo repo;
    Lines lines;
};

TEST_F(Script, RunsInTheRepositoryAndStreamsItsLines) {
    // Surrounding whitespace is trimmed for the summary. Output on stderr is streamed and kept in
    // the detail like stdout, one line feed between lines.
    auto r = run({{"command", "  pwd; echo second >&2 \n"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Canonical, so the check compares against the resolved path that pwd prints.
    std::string here = support::fs::canonical(repo.path()).string();
    EXPECT_EQ(lines.seen, (std::vector<std::string>{here, "second"}));
    EXPECT_EQ(r.value().summary, "pwd; echo second >&2 — ok");
    EXPECT_EQ(r.value().detail, here + "\nsecond");
    EXPECT_EQ(r.value().artifacts, (flow::Artifacts{{"build_output", here + "\nsecond"}, {"build_exit", "0"}}));
    EXPECT_TRUE(r.value().items.empty());
    EXPECT_FALSE(r.value().nothing_to_do);
}

TEST_F(Script, NoOutputAndAnswers) {
    auto quiet = run({{"command", "true"}}, "lint");
    ASSERT_TRUE(quiet.ok());
    // With no output, the detail is the command, a blank line and "(no output)", while the output
    // artifact stays empty.
    EXPECT_EQ(quiet.value().detail, "true\n\n(no output)");
    EXPECT_EQ(quiet.value().artifacts, (flow::Artifacts{{"lint_output", ""}, {"lint_exit", "0"}}));

    // The answer gets its line feed; with no answer the command reads nothing at all.
    auto answered = run({{"command", "read a; echo \"got $a\""}, {"stdin", "yes"}});
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered.value().detail, "got yes");
    // With no stdin setting, cat reads nothing and returns at once, so only "end" is left.
    auto silent = run({{"command", "cat; echo end"}});
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(silent.value().detail, "end");
}

TEST_F(Script, FailureRepeatsTheLinesAndWritesNoArtifact) {
    auto r = run({{"command", "echo one; echo two; exit 1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(lines.seen, (std::vector<std::string>{"one", "two"}));
    // The message quotes the command in backticks and repeats the streamed output after a blank
    // line.
    EXPECT_EQ(r.error().message, "`echo one; echo two; exit 1` failed.\n\none\ntwo");
    EXPECT_TRUE(r.error().remedies.empty());
}

TEST_F(Script, BlankCommandRunsNothing) {
    // Both an absent key and a whitespace-only command are rejected before anything runs, which is
    // why no line is ever seen.
    for (std::string blank : {"", " \t\n"}) {
        std::map<std::string, std::string> config;
        if (!blank.empty()) config["command"] = blank;
        auto r = run(config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "This step has no command. Set one in Setup.");
    }
    EXPECT_TRUE(lines.seen.empty());
}

class Remote : public ::testing::Test {
protected:
    flow::StepResult run(std::map<std::string, std::string> config) {
        return run_task(flow::run_remote(support::node(StepKind::RunRemote, "deploy", std::move(config)), lines.sink()),
                        60000);
    }
    support::IsolatedEnv env;
    support::Sshd sshd{env};
    Lines lines;
};

TEST_F(Remote, RunsOverSshWithPortIdentityAndAnswers) {
    ASSERT_TRUE(sshd.running());
    // The spaces around the host check that it is trimmed. The command's escaped quote must reach
    // the remote shell intact, giving "it's".
    auto r = run({{"host", " " + sshd.destination() + " "},
                  {"port", sshd.port_text()},
                  {"identity", sshd.identity()},
                  {"command", " read a; echo \"got $a\"; echo it\\'s "},
                  {"stdin", "yes"}});
    ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sshd.log();
    // The remote summary names the destination, not the command.
    EXPECT_EQ(r.value().summary, sshd.destination() + " — ok");
    EXPECT_EQ(r.value().detail, "got yes\nit's");  // the interactive-shell complaints left out
    EXPECT_EQ(r.value().artifacts, (flow::Artifacts{{"deploy_output", "got yes\nit's"}, {"deploy_exit", "0"}}));
    // The line callback saw everything, complaints included.
    EXPECT_NE(std::find(lines.seen.begin(), lines.seen.end(), "got yes"), lines.seen.end());
    EXPECT_GT(lines.seen.size(), 2u);
}

TEST_F(Remote, NoOutputAndFailure) {
    ASSERT_TRUE(sshd.running());
    auto quiet = run({{"host", sshd.alias()}, {"command", "true"}});
    ASSERT_TRUE(quiet.ok()) << quiet.error().message;
    // The detail prefixes the host to the command.
    EXPECT_EQ(quiet.value().detail, sshd.alias() + ": true\n\n(no output)");
    // Artifacts keep their order, with the output pair first.
    EXPECT_EQ(quiet.value().artifacts[0], (std::pair<std::string, std::string>{"deploy_output", ""}));

    auto failed = run({{"host", sshd.alias()}, {"command", "echo broken >&2; (exit 3)"}});
    ASSERT_FALSE(failed.ok());
    // The failure names the host and repeats the remote stderr.
    EXPECT_EQ(failed.error().message, "`echo broken >&2; (exit 3)` failed on " + sshd.alias() + ".\n\nbroken");
}

TEST(RemoteSettings, MissingHostOrCommandAndOptionLikeHost) {
    support::IsolatedEnv env;
    Lines lines;
    for (auto config : std::vector<std::map<std::string, std::string>>{
             {{"host", "h"}, {"command", "  "}}, {{"host", " "}, {"command", "uptime"}}, {}}) {
        auto r = run_task(flow::run_remote(support::node(StepKind::RunRemote, "r", config), lines.sink()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "This step needs a host and a command. Set them in Setup.");
    }
    support::TempDir dir;
    auto marker = dir.path() / "ran";
    // A host starting with '-' is not read as an ssh option. The step fails with a message naming
    // that host, and the marker file never appears, so no ProxyCommand ran.
    auto r = run_task(
        flow::run_remote(support::node(StepKind::RunRemote, "r",
                                       {{"host", "-oProxyCommand=touch " + marker.string()}, {"command", "true"}}),
                         lines.sink()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("`true` failed on -oProxyCommand=touch ", 0), 0u) << r.error().message;
    EXPECT_FALSE(support::fs::exists(marker));
}

}  // namespace
