#include "services/clients/forge.hpp"
#include "services/clients/forge_run.hpp"

#include <gtest/gtest.h>

#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"
#include "support/support.hpp"

namespace forge = services::forge;
using forge::Forge;
using support::run_task;

namespace {

TEST(ForgeDetect, Table) {
    struct Case {
        const char* remote;
        Forge want;
    };
    std::vector<Case> cases = {
        {"https://github.com/acme/widget.git", Forge::github()},
        {"  HTTPS://GitHub.COM/Acme/Widget.git \n", Forge::github()},
        {"git@github.com:acme/widget.git", Forge::github()},
        {"https://git.example.org/mirrors/github.com/acme.git", Forge::github()},  // anywhere, also in the path
        {"https://acme@dev.azure.com/acme/proj/_git/widget", Forge::azure()},
        {"https://acme.visualstudio.com/proj/_git/widget", Forge::azure()},
        {"https://GitLab.Example.com/group/widget.git", Forge::unsupported("gitlab.example.com")},
        {"ssh://git@git.example.org:2222/group/widget.git", Forge::unsupported("git.example.org")},
        {"deploy@Host.Example:group/widget.git", Forge::unsupported("host.example")},
        {"https://user:secret@code.example.net/x.git", Forge::unsupported("code.example.net")},
        {"https://code.example.net/a@b/x.git", Forge::unsupported("b")},        // an at sign in the path ends a "user"
        {"host.example:group/widget.git", Forge::unsupported("host.example")},  // scp form without a user
        // No host: a local folder or a file address is named by the address, as written.
        {"/srv/git/Widget.git", Forge::unsupported("/srv/git/Widget.git")},
        {" ../mirrors/widget \n", Forge::unsupported("../mirrors/widget")},
        {"./a:b", Forge::unsupported("./a:b")},  // a slash ahead of the colon: a path, not host:path
        {"/srv/a@b/widget.git", Forge::unsupported("/srv/a@b/widget.git")},
        {"file:///srv/git/widget.git", Forge::unsupported("file:///srv/git/widget.git")},
        {"widget", Forge::unsupported("widget")},
        {"", Forge::none()},
        {" \t\n", Forge::none()},
    };
    for (const auto& c : cases) EXPECT_EQ(forge::detect(c.remote), c.want) << "remote: '" << c.remote << "'";
}

// What git records for a clone of a clone: the first clone's folder.
TEST(ForgeDetect, CloneOfACloneIsNamedByItsOriginFolder) {
    support::IsolatedEnv env;
    support::TempRepo first;
    const std::string copy = first.clone_of_work("copy").string();
    auto remote = run_task(services::git::remote_url(copy));
    ASSERT_TRUE(remote);
    EXPECT_EQ(*remote, first.dir());
    const Forge f = forge::detect(*remote);
    EXPECT_EQ(f, Forge::unsupported(first.dir()));
    EXPECT_EQ(f.label(), "unsupported (" + first.dir() + ")");
    EXPECT_EQ(Forge::from_key(f.as_key()), f);
    auto r = run_task(forge::create_pr(f, copy, "main", "x", "t", "b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot open a pull request on " + first.dir() + ". The branch is pushed — open it by hand.");
}

TEST(ForgeKeys, KeysLabelsAndRoundTrip) {
    struct Case {
        Forge forge;
        const char* key;
        const char* label;
    };
    std::vector<Case> cases = {
        {Forge::github(), "github", "GitHub"},
        {Forge::azure(), "azure", "Azure DevOps"},
        {Forge::unsupported("git.example.org"), "unsupported:git.example.org", "unsupported (git.example.org)"},
        {Forge::unsupported("/srv/git/widget.git"), "unsupported:/srv/git/widget.git",
         "unsupported (/srv/git/widget.git)"},
        {Forge::unsupported(""), "unsupported:", "unsupported ()"},
        {Forge::none(), "none", "no remote"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.forge.as_key(), c.key);
        EXPECT_EQ(forge::label(c.forge), c.label);
        EXPECT_EQ(forge::from_key(c.forge.as_key()), c.forge) << c.key;
    }
    EXPECT_EQ(Forge::from_key("unsupported:unsupported:h.example"), Forge::unsupported("h.example"));
    EXPECT_EQ(Forge::from_key("GitHub"), Forge::unsupported("GitHub"));  // keys compare exactly
    EXPECT_EQ(Forge::from_key(""), Forge::unsupported(""));              // no artifact written
    EXPECT_EQ(forge::detect("  ").label(), "no remote");
}

TEST(ForgeAzureUrl, Table) {
    struct Case {
        const char* json;
        std::optional<std::string> want;
    };
    std::vector<Case> cases = {
        {R"({"pullRequestId": 7, "repository": {"webUrl": "https://dev.azure.com/a/p/_git/r"}})",
         "https://dev.azure.com/a/p/_git/r/pullrequest/7"},
        {R"({"pullRequestId": -3, "repository": {"webUrl": "u"}})", "u/pullrequest/-3"},
        {R"({"pullRequestId": 7.0, "repository": {"webUrl": "u"}})", std::nullopt},
        {R"({"pullRequestId": "7", "repository": {"webUrl": "u"}})", std::nullopt},
        {R"({"pullRequestId": 9223372036854775808, "repository": {"webUrl": "u"}})", std::nullopt},
        {R"({"pullRequestId": 7, "repository": {"webUrl": 1}})", std::nullopt},
        {R"({"pullRequestId": 7})", std::nullopt},
        {R"([{"pullRequestId": 7, "repository": {"webUrl": "u"}}])", std::nullopt},
        {"WARNING: not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forge::azure_pr_url(c.json), c.want) << c.json;
}

TEST(ForgeRefuse, OptionLikeNames) {
    EXPECT_FALSE(forge::refuse_option_like("feature/x"));
    EXPECT_FALSE(forge::refuse_option_like(""));
    EXPECT_FALSE(forge::refuse_option_like("a-b"));
    auto why = forge::refuse_option_like("--web");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("`--web`"), std::string::npos) << *why;
}

TEST(ForgeRedact, HidesCredentials) {
    support::IsolatedEnv env;
    env.set("GH_TOKEN", "ghp_abcdefghijklmnop");
    env.set("AZURE_DEVOPS_EXT_PAT", "x");  // too short to be told apart: left alone
    EXPECT_EQ(forge::redact("fatal: unable to access 'https://bot:ghp_abcdefghijklmnop@github.com/a/b.git/': 403"),
              "fatal: unable to access 'https://***@github.com/a/b.git/': 403");
    EXPECT_EQ(forge::redact("remote https://tok@dev.azure.com/o and https://plain.example/x@y"),
              "remote https://***@dev.azure.com/o and https://plain.example/x@y");
    EXPECT_EQ(forge::redact("HTTP 401: bad credentials ghp_abcdefghijklmnop (token)"),
              "HTTP 401: bad credentials *** (token)");
    EXPECT_EQ(forge::redact("exit 1, x marks"), "exit 1, x marks");
}

class ForgeCreatePr : public ::testing::Test {
protected:
    support::IsolatedEnv env;
    support::TempDir repo;
    support::FakeCli cli{env.bin()};
};

TEST_F(ForgeCreatePr, GitHubTakesTheAddressLine) {
    const std::vector<std::string> args = {"pr",        "create",  "--base", "main",        "--head",
                                           "feature/x", "--title", "Add x",  "--body-file", "-"};
    cli.on("gh", args, "Warning: 2 uncommitted changes\r\nhttps://github.com/acme/w/pull/12\r\nbye\n");
    auto r = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "feature/x", "Add x", "- one\n- two"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "https://github.com/acme/w/pull/12");
    auto calls = cli.calls_of("gh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, args);
    EXPECT_EQ(calls[0].body, "- one\n- two\n");
    EXPECT_EQ(calls[0].cwd, repo.str());

    cli.on("gh", args, "\n  created pull request 12  \n");
    r = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "feature/x", "Add x", "- one\n- two"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "created pull request 12");
}

TEST_F(ForgeCreatePr, AzureReadsTheJsonElseTheOutput) {
    const std::vector<std::string> args = {
        "repos",   "pr",      "create", "--source-branch", "topic",       "--target-branch",
        "develop", "--title", "T",      "--description",   "@/dev/stdin", "--output",
        "json"};
    cli.on("az", args, R"({"pullRequestId": 7, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})");
    auto r = run_task(forge::create_pr(Forge::azure(), repo.str(), "develop", "topic", "T", ""));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "https://dev.azure.com/o/p/_git/r/pullrequest/7");
    auto calls = cli.calls_of("az");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, args);
    EXPECT_EQ(calls[0].body, "");
    EXPECT_EQ(calls[0].cwd, repo.str());

    cli.on("az", args, R"(  {"pullRequestId": 7.5, "repository": {"webUrl": "w"}}  )");
    r = run_task(forge::create_pr(Forge::azure(), repo.str(), "develop", "topic", "T", ""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), R"({"pullRequestId": 7.5, "repository": {"webUrl": "w"}})");
}

TEST_F(ForgeCreatePr, AzureValuesBeginningWithADashAreJoinedToTheirOption) {
    // az's parser would read a separate "-x…" as an option of its own.
    const std::vector<std::string> args = {"repos",         "pr",
                                           "create",        "--source-branch",
                                           "topic",         "--target-branch",
                                           "main",          "--title=-v looks like a flag",
                                           "--description", "@/dev/stdin",
                                           "--output",      "json"};
    cli.on("az", args, R"({"pullRequestId": 3, "repository": {"webUrl": "https://dev.azure.com/o/p/_git/r"}})");
    auto r = run_task(forge::create_pr(Forge::azure(), repo.str(), "main", "topic", "-v looks like a flag", "--help"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(cli.calls_of("az").size(), 1u);
    EXPECT_EQ(cli.calls_of("az")[0].args, args);
    EXPECT_EQ(cli.calls_of("az")[0].body, "--help\n");
    // gh takes the next argument as the value whatever it looks like: unchanged there.
    const std::vector<std::string> gh_args = {"pr",    "create",  "--base", "main",        "--head",
                                              "topic", "--title", "-v",     "--body-file", "-"};
    cli.on("gh", gh_args, "https://github.com/o/r/pull/4\n");
    auto g = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "topic", "-v", "--help"));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(cli.calls_of("gh").back().body, "--help\n");
}

// az reads a value that begins with "@" as a file name and sends the file:
// a title drafted from a diff must never make it send one. The fake az reads
// files the way az does and records each one.
TEST_F(ForgeCreatePr, AzureReadsNoFileButTheDescription) {
    const std::string refused_title =
        "refusing the title `@/etc/passwd` — az reads a value that begins with \"@\" as the name of a file and sends "
        "that file's contents; change the title so it does not begin with \"@\"";
    struct Case {
        std::string base, head, title, body;
        std::vector<std::string> middle;  // the arguments between "create" and "--description"; none when refused
        std::string error;
    };
    std::vector<Case> cases = {
        {"main", "topic", "@/etc/passwd", "b", {}, refused_title},
        {"main", "topic", "@~/.ssh/id_ed25519", "b", {}, "refusing the title `@~/.ssh/id_ed25519` — az reads"},
        // Branch names go as their full reference, which az takes as text.
        {"main",
         "@topic",
         "T",
         "b",
         {"--source-branch", "refs/heads/@topic", "--target-branch", "main", "--title", "T"},
         ""},
        {"@etc/passwd",
         "topic",
         "T",
         "b",
         {"--source-branch", "topic", "--target-branch", "refs/heads/@etc/passwd", "--title", "T"},
         ""},
        // az reads the text after a separate argument's first "=" too: such a value is joined to its option.
        {"main",
         "a=@/etc/passwd",
         "x=@/etc/passwd",
         "b",
         {"--source-branch=a=@/etc/passwd", "--target-branch", "main", "--title=x=@/etc/passwd"},
         ""},
        // An "@" anywhere else, or alone, is text to az.
        {"main",
         "topic",
         "Mail user@example.org about @home",
         "b",
         {"--source-branch", "topic", "--target-branch", "main", "--title", "Mail user@example.org about @home"},
         ""},
        {"main", "topic", "@", "b", {"--source-branch", "topic", "--target-branch", "main", "--title", "@"}, ""},
        // The description comes on standard input whatever it holds.
        {"main",
         "topic",
         "T",
         "@/etc/passwd",
         {"--source-branch", "topic", "--target-branch", "main", "--title", "T"},
         ""},
    };
    cli.on_prefix("az", {"repos", "pr", "create"}, R"({"pullRequestId": 3, "repository": {"webUrl": "https://d/r"}})");
    for (const auto& c : cases) {
        cli.clear_calls();
        auto r = run_task(forge::create_pr(Forge::azure(), repo.str(), c.base, c.head, c.title, c.body));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.title;
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            EXPECT_TRUE(cli.calls().empty()) << c.title;
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        auto calls = cli.calls_of("az");
        ASSERT_EQ(calls.size(), 1u) << c.title;
        std::vector<std::string> args = {"repos", "pr", "create"};
        args.insert(args.end(), c.middle.begin(), c.middle.end());
        args.insert(args.end(), {"--description", "@/dev/stdin", "--output", "json"});
        EXPECT_EQ(calls[0].args, args);
        EXPECT_EQ(calls[0].files, std::vector<std::string>{"/dev/stdin"}) << c.title;
        EXPECT_EQ(calls[0].body, c.body + "\n");
    }
}

// gh reads no value as a file but the body's own: the same title goes as it is.
TEST_F(ForgeCreatePr, GitHubTakesAnAtSignAsText) {
    const std::vector<std::string> args = {"pr",    "create",  "--base",       "main",        "--head",
                                           "topic", "--title", "@/etc/passwd", "--body-file", "-"};
    cli.on("gh", args, "https://github.com/o/r/pull/4\n");
    auto r = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "topic", "@/etc/passwd", "b"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(cli.calls_of("gh").at(0).args, args);
}

// Every az run is checked, whatever builds its arguments.
TEST_F(ForgeCreatePr, AzureRunnersRefuseAValueReadAsAFile) {
    cli.on_prefix("az", {"repos", "pr"}, "[]");
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: az runs
    };
    std::vector<Case> cases = {
        {services::calls::az::pr_show("@/etc/passwd"),
         "refusing the id `@/etc/passwd` — az reads a value that begins with \"@\" as the name of a file and sends "
         "that file's contents; change the id so it does not begin with \"@\""},
        {{"repos", "pr", "list", "--source-branch=@/etc/hosts"}, "refusing the source branch `@/etc/hosts` — "},
        {{"repos", "pr", "list", "@/etc/hosts"}, "refusing the argument `@/etc/hosts` — "},
        {{"repos", "pr", "list", "--description", "@/etc/hosts"}, "refusing the description `@/etc/hosts` — "},
        {services::calls::az::pr_show("7"), ""},
        {services::calls::az::pr_list("@topic"), ""},
    };
    for (const auto& c : cases) {
        for (bool as_json : {false, true}) {
            cli.clear_calls();
            std::optional<std::string> error;
            if (as_json) {
                auto r = run_task(services::forge::run_az_json(repo.str(), c.args));
                if (!r) error = r.error();
            } else {
                auto r = run_task(services::forge::run_az(repo.str(), c.args));
                if (!r) error = r.error();
            }
            if (c.error.empty()) {
                EXPECT_FALSE(error) << *error;
                ASSERT_EQ(cli.calls().size(), 1u);
                EXPECT_TRUE(cli.calls()[0].files.empty());
            } else {
                ASSERT_TRUE(error) << c.args.back();
                EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
                EXPECT_TRUE(cli.calls().empty());
            }
        }
    }
}

TEST_F(ForgeCreatePr, BodiesOfAnyLengthReachTheClient) {
    // Far over the 128 KiB that Linux allows a single argument.
    std::string body;
    for (int i = 0; body.size() < 200 * 1024; ++i) body += "- line " + std::to_string(i) + " of the description\n";
    cli.on_prefix("gh", {"pr", "create"}, "https://github.com/o/r/pull/4\n");
    cli.on_prefix("az", {"repos", "pr", "create"}, R"({"pullRequestId": 3, "repository": {"webUrl": "https://d/r"}})");
    for (const Forge& f : {Forge::github(), Forge::azure()}) {
        auto r = run_task(forge::create_pr(f, repo.str(), "main", "topic", "T", body));
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_FALSE(cli.calls().empty());
        EXPECT_EQ(cli.calls().back().body, body) << f.label();
    }
}

TEST_F(ForgeCreatePr, ForgesWithoutAClient) {
    auto r = run_task(forge::create_pr(Forge::unsupported("git.example.org"), repo.str(), "main", "x", "t", "b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot open a pull request on git.example.org. The branch is pushed — open it by hand.");
    r = run_task(forge::create_pr(Forge::none(), repo.str(), "main", "x", "t", "b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no `origin` remote to open a pull request against");
    EXPECT_TRUE(cli.calls().empty());
}

TEST_F(ForgeCreatePr, ToolFailureTextWithoutSecrets) {
    env.set("GITHUB_TOKEN", "ghs_0123456789abcdef");
    cli.on_prefix("gh", {"pr", "create"}, "", "HTTP 401: Bad credentials (token ghs_0123456789abcdef)\n", 1);
    auto r = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "x", "t", "b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "HTTP 401: Bad credentials (token ***)\n\nwhile running: `gh pr create --base main --head x --title t "
              "--body-file -`");
}

TEST_F(ForgeCreatePr, OptionLikeBranchesAreNeverPassed) {
    for (auto [base, head] : std::vector<std::pair<std::string, std::string>>{{"main", "--web"}, {"-x", "topic"}}) {
        for (const Forge& f : {Forge::github(), Forge::azure()}) {
            auto r = run_task(forge::create_pr(f, repo.str(), base, head, "t", "b"));
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find("begins with \"-\""), std::string::npos) << r.error();
        }
    }
    EXPECT_TRUE(cli.calls().empty());
}

TEST_F(ForgeCreatePr, MissingClient) {
    env.set("PATH", (env.root() / "nothing-here").string());
    auto r = run_task(forge::create_pr(Forge::github(), repo.str(), "main", "x", "t", "b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("could not run `gh`: ", 0), 0u) << r.error();
}

}  // namespace
