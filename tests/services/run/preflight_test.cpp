/*
 * These tests cover the preflight step that runs before any work on a repository. It reads the
 * origin remote and works out the forge and the base branch. It then checks the forge's
 * command-line tools and sign-in and the configured model, and it refuses to start while git work
 * is unfinished. The Preflight fixture builds a temporary repository, a fake model server and fake
 * CLI tools in a private bin folder. Each test runs flow::preflight to completion and compares the
 * exact log, artifacts and remedies. Failing cases go through PreflightFails::check, and
 * unfinished git states run as parameterized cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/model/store.hpp"
#include "services/run/flow.hpp"
#include "support/fake_model.hpp"
#include "support/git_states.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using services::graph::Remedy;
using services::store::LlmConfig;
using services::store::ProviderKind;
using support::FakeCli;
using support::FakeModel;
using support::run_task;
using Reply = support::FakeModel::Reply;

namespace {

// Serves two roles: it is the configured Ollama model, and it is the name of the model row in the
// log.
const std::string kModel = "qwen2.5-coder:14b";
const std::string kGithub = "https://github.com/acme/widget.git";
const std::string kAzure = "https://dev.azure.com/acme/widget/_git/widget";
// Detail for a tool that the fake bin folder lacks. It appears both in that tool's row and in the
// failure line above the log.
const std::string kNotOnPath = "not found on PATH — install it, or check it is on the PATH this app inherits";
// Line of the faked `gh auth status` output. The auth row shows it with the leading spaces
// removed, as kLoggedInTrimmed.
const std::string kLoggedIn = "  ✓ Logged in to github.com account octo (keyring)";
const std::string kLoggedInTrimmed = "✓ Logged in to github.com account octo (keyring)";
// Every aggregated failure message starts with this heading. The failure lines, a blank line and
// the full log follow it.
const std::string kHeading = "Preflight failed. Nothing in the repository has been touched.\n\n";

// One check row of the log, as the user reads it.
std::string row(bool ok, const std::string& name, const std::string& detail) {
    std::string padded = name;
    if (padded.size() < 24) padded.resize(24, ' ');
    return std::string(ok ? "ok    " : "FAIL  ") + padded + " " + detail + "\n";
}

// The header block above the check rows has four lines: remote, forge, base with its reason in
// parentheses, and the current branch. The branch is empty when HEAD is detached.
std::string head(const std::string& remote, const std::string& forge, const std::string& base,
                 const std::string& reason, const std::string& branch) {
    return "remote  " + remote + "\nforge   " + forge + "\nbase    " + base + "  (" + reason + ")\nbranch  " + branch +
           "\n";
}

// The row expected whenever the fake server lists kModel.
const std::string kModelOk = row(true, kModel, kModel + " is loaded and ready");

// The members are built before the constructor body runs. The body points an Ollama config at the
// fake server and moves the repository to a "topic" branch, so the current branch differs from the
// base "main".
class Preflight : public ::testing::Test {
public:
    Preflight() {
        config.kind = ProviderKind::Ollama;
        config.ollama_url = model.url();
        config.ollama_model = kModel;
        repo.git({"checkout", "-q", "-b", "topic"});
    }

    // Replaces the URL of the repository's origin remote.
    void origin(const std::string& url) const { repo.git({"remote", "set-url", "origin", url}); }
    // Serves these names as the server's tag list. The model check compares them against kModel.
    void model_lists(const std::vector<std::string>& names) { model.fallback("/api/tags", Reply::ollama_tags(names)); }
    // Any previous fake is replaced. Only the listed tools exist, so a name left out shows up as
    // "not found on PATH". The returned reference lets calls to on() chain.
    FakeCli& tools(std::vector<std::string> names) {
        cli.emplace(env.bin(), std::move(names));
        return *cli;
    }
    // Installs gh, which reports a version and a signed-in account. It also installs az, but
    // leaves az unscripted.
    void gh_signed_in() {
        tools({"gh", "az"})
            .on("gh", {"--version"}, "gh version 2.40.0\n")
            .on("gh", {"auth", "status"}, "github.com\n" + kLoggedIn + "\n");
    }

    // Runs preflight on the fixture's repository directory with the current config.
    flow::StepResult run() { return run_task(flow::preflight(repo.dir(), config)); }

    support::ModelEnv env;
    support::TempRepo repo;
    FakeModel model;
    // Stays empty until tools() is called, because each test chooses its own set of tools.
    std::optional<FakeCli> cli;
    LlmConfig config;
};

// On success there are no failure lines, and a blank line separates the header from the rows. The
// artifacts carry the remote, a lower-case forge key and the base branch.
TEST_F(Preflight, GithubAllGoodHandsOnRemoteForgeAndBase) {
    origin(kGithub);
    gh_signed_in();
    model_lists({"llama3", kModel});
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& o = r.value();
    EXPECT_EQ(o.summary, "GitHub · base main");
    EXPECT_EQ(o.detail, head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" +
                            row(true, "gh auth", kLoggedInTrimmed) + kModelOk);
    EXPECT_EQ(o.artifacts, (flow::Artifacts{{"remote_url", kGithub}, {"forge", "github"}, {"base", "main"}}));
    EXPECT_FALSE(o.nothing_to_do);
    EXPECT_TRUE(o.items.empty());

    // The tool checks do not depend on the repository: they run in the app's own folder.
    auto calls = cli->calls_of("gh");
    // gh is asked for its version first and its auth status second.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--version"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"auth", "status"}));
    // The path is the test process's own current directory, not the repository.
    EXPECT_EQ(calls[1].cwd, std::filesystem::current_path().string());
}

// The user part of the origin URL is replaced by "***" in the header, in the artifacts and in
// failure messages.
TEST_F(Preflight, CredentialsInTheOriginAddressAreNeverShown) {
    const std::string secret = "ghp_Secret0123456789";
    origin("https://octo:" + secret + "@github.com/acme/widget.git");
    gh_signed_in();
    model_lists({kModel});
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::string shown = "https://***@github.com/acme/widget.git";
    // An rfind at position 0 that returns 0 means the detail starts with this prefix.
    EXPECT_EQ(r.value().detail.rfind("remote  " + shown + "\nforge   GitHub\n", 0), 0u) << r.value().detail;
    EXPECT_EQ(r.value().artifacts.at(0), (std::pair<std::string, std::string>{"remote_url", shown}));
    EXPECT_EQ(r.value().detail.find(secret), std::string::npos);

    // In a failure too (here: a token alone as the user part, and gh signed out).
    origin("https://" + secret + "@github.com/acme/widget.git");
    // The second run keeps the same fake CLI and changes only the auth status reply, to exit code
    // 1 with a message on stderr.
    cli->on("gh", {"auth", "status"}, "", "not logged in", 1);
    auto failed = run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.find(secret), std::string::npos) << failed.error().message;
    EXPECT_NE(failed.error().message.find("remote  " + shown + "\n"), std::string::npos) << failed.error().message;
}

// With main checked out, the current branch equals the base, which adds the protection note. An
// auth status with no "Logged in" line gives the detail "authenticated".
TEST_F(Preflight, StoredBaseIsLookedUpOnOriginAndTheProtectedBranchNoted) {
    origin(kGithub);
    repo.git({"checkout", "-q", "main"});
    gh_signed_in();
    cli->on("gh", {"auth", "status"}, "github.com\n  token valid\n");  // no "Logged in" line
    model_lists({kModel});
    services::store::RepoBases bases;
    bases.set(repo.dir(), "main");
    // A stored base for this directory changes the reason to "set for this repository". It also
    // adds a check that the branch exists on origin.
    services::store::save_repo_bases(bases);

    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The note and the origin row are written out literally, because the origin row is separated
    // by two spaces instead of row()'s 24-column padding. The blank line comes after these rows,
    // not straight after the header.
    EXPECT_EQ(r.value().detail, head(kGithub, "GitHub", "main", "set for this repository", "main") +
                                    "        main is protected — the commit node will branch off it\n"
                                    "ok    base branch on origin  main\n\n" +
                                    row(true, "gh auth", "authenticated") + kModelOk);
}

// The four az checks run in order: version, extension, account and project listing. The login row
// shows the account name without its newline.
TEST_F(Preflight, AzureAllGood) {
    origin(kAzure);
    tools({"az"})
        .on("az", {"version"}, "{}")
        .on("az", {"extension", "show", "--name", "azure-devops"}, "{}")
        .on("az", {"account", "show", "--query", "user.name", "-o", "tsv"}, "dev@acme.example\n")
        .on("az", {"repos", "list", "--output", "none"}, "");
    model_lists({kModel});
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().summary, "Azure DevOps · base main");
    EXPECT_EQ(r.value().detail,
              head(kAzure, "Azure DevOps", "main", "origin/HEAD", "topic") + "\n" + row(true, "az CLI", "installed") +
                  row(true, "azure-devops extension", "installed") + row(true, "az login", "dev@acme.example") +
                  row(true, "azure devops auth", "can reach the project") + kModelOk);
    EXPECT_EQ(r.value().artifacts[1], (std::pair<std::string, std::string>{"forge", "azure"}));
    // Only the project check runs inside the repository.
    auto calls = cli->calls_of("az");
    // The first three checks run in the app's folder.
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].cwd, std::filesystem::current_path().string());
    // Both sides go through canonical, so the comparison holds even if the temporary path passes
    // through a symlink.
    EXPECT_EQ(std::filesystem::path(calls[3].cwd), std::filesystem::canonical(repo.path()));
}

// One failing setup together with everything it must produce. `remedies` is compared in order.
struct Scenario {
    const char* name;
    std::function<void(Preflight&)> setup;
    std::vector<std::string> failures;  // the lines above the log
    std::string log;
    std::vector<Remedy> remedies;
};

class PreflightFails : public Preflight {
public:
    // Runs the scenario's setup on this fixture and then preflight. The expected message is the
    // heading, then the failures joined by newlines, then a blank line and the log. For example,
    // failures "a" and "b" give kHeading + "a\nb\n\n" + log.
    void check(const Scenario& s) {
        s.setup(*this);
        auto r = run();
        ASSERT_FALSE(r.ok()) << s.name;
        std::string listed;
        for (std::size_t i = 0; i < s.failures.size(); ++i) listed += (i ? "\n" : "") + s.failures[i];
        EXPECT_EQ(r.error().message, kHeading + listed + "\n\n" + s.log) << s.name;
        EXPECT_EQ(r.error().remedies, s.remedies) << s.name;
    }
};

// Remedy::make takes a label, a program and its arguments.
const Remedy kInstallGh = Remedy::make("Install gh", "brew", {"install", "gh"});
const Remedy kPull = Remedy::make("Pull " + kModel, "ollama", {"pull", kModel});
// The detail lists the names the server did report, separated by ", ".
const std::string kNotPulled = "reachable, but " + kModel + " is not pulled. Available: llama3, phi3";
const std::string kSignedOut = "not authenticated — run `gh auth login`, or set GH_TOKEN";
const std::string kNeedsTerminal =
    "not signed in to Azure DevOps — run `az login` again, or `az devops login` with a PAT. Neither can be done "
    "from here: both need a terminal.";

// With no origin there is no forge to check, so no tool runs and there is no remedy. The base
// falls back to the local main.
TEST_F(PreflightFails, NoOrigin) {
    check({"no origin",
           [](Preflight& p) {
               p.repo.git({"remote", "remove", "origin"});
               p.tools({"gh", "az"});
               p.model_lists({kModel});
           },
           {"remote: this repository has no `origin` remote"},
           head("(none)", "no remote", "main", "local main, no remote ref", "topic") + "\n" +
               row(false, "remote", "this repository has no `origin` remote") + kModelOk,
           {}});
    // No tool was invoked at all, not even for its version.
    EXPECT_TRUE(cli->calls().empty());
}

TEST_F(PreflightFails, UnsupportedHost) {
    check({"unsupported host",
           [](Preflight& p) {
               // The forge text shows the host in lower case, while the header keeps the remote
               // exactly as written.
               p.origin("git@GitLab.Example.org:team/app.git");
               p.tools({"gh", "az"});
               p.model_lists({kModel});
           },
           {"forge: gitlab.example.org is not supported — GitHub and Azure DevOps only. Everything up to and "
            "including the push still works."},
           head("git@GitLab.Example.org:team/app.git", "unsupported (gitlab.example.org)", "main", "origin/HEAD",
                "topic") +
               "\n" +
               row(false, "forge",
                   "gitlab.example.org is not supported — GitHub and Azure DevOps only. Everything up to and "
                   "including the push still works.") +
               kModelOk,
           {}});
}

// The origin of a clone of a local repository is a folder path. That path takes the place of a
// host, so the forge counts as unsupported.
TEST_F(Preflight, CloneOfACloneNamesItsOriginFolder) {
    repo.git({"checkout", "-q", "main"});
    // Checking out main first makes the clone's current branch main as well, which produces the
    // protection note.
    const std::string copy = repo.clone_of_work("copy").string();
    tools({"gh", "az"});
    model_lists({kModel});
    auto r = run_task(flow::preflight(copy, config));
    ASSERT_FALSE(r.ok());
    const std::string problem = repo.dir() +
                                " is not supported — GitHub and Azure DevOps only. Everything up to and including "
                                "the push still works.";
    EXPECT_EQ(r.error().message,
              kHeading + "forge: " + problem + "\n\n" +
                  head(repo.dir(), "unsupported (" + repo.dir() + ")", "main", "origin/HEAD", "main") +
                  "        main is protected — the commit node will branch off it\n\n" + row(false, "forge", problem) +
                  kModelOk);
    EXPECT_TRUE(r.error().remedies.empty());
    EXPECT_TRUE(cli->calls().empty());
}

// When gh is missing, the auth row is not made, and the only remedy offered is to install gh.
TEST_F(PreflightFails, GhMissingOffersInstallAndSkipsTheAuthRow) {
    check({"gh missing",
           [](Preflight& p) {
               p.origin(kGithub);
               p.tools({"az"});
               p.model_lists({kModel});
           },
           {"gh CLI: " + kNotOnPath},
           head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" + row(false, "gh CLI", kNotOnPath) + kModelOk,
           {kInstallGh}});
}

// A non-zero exit from `gh auth status` gives a fixed instruction and no remedy.
TEST_F(PreflightFails, GhSignedOut) {
    check(
        {"gh signed out",
         [](Preflight& p) {
             p.origin(kGithub);
             p.tools({"gh"})
                 .on("gh", {"--version"}, "gh version 2\n")
                 .on("gh", {"auth", "status"}, "", "You are not logged into any hosts\n", 1);
             p.model_lists({kModel});
         },
         {"gh auth: " + kSignedOut},
         head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" + row(false, "gh auth", kSignedOut) + kModelOk,
         {}});
}

// Unlike the gh case, a missing az adds no further Azure rows and offers no remedy.
TEST_F(PreflightFails, AzMissingStopsTheAzureRows) {
    check({"az missing",
           [](Preflight& p) {
               p.origin(kAzure);
               p.tools({"gh"});
               p.model_lists({kModel});
           },
           {"az CLI: " + kNotOnPath},
           head(kAzure, "Azure DevOps", "main", "origin/HEAD", "topic") + "\n" + row(false, "az CLI", kNotOnPath) +
               kModelOk,
           {}});
}

// A failed extension check does not stop the later Azure checks. Each failing row adds its own
// failure line in row order, and only the extension offers a remedy.
TEST_F(PreflightFails, ExtensionMissingStillMakesTheLaterAzureRows) {
    check({"extension missing, project needs a terminal login",
           [](Preflight& p) {
               p.origin(kAzure);
               p.tools({"az"})
                   .on("az", {"version"}, "{}")
                   .on("az", {"extension", "show", "--name", "azure-devops"}, "", "ERROR: not installed\n", 1)
                   .on("az", {"account", "show", "--query", "user.name", "-o", "tsv"}, "", "Please run 'az login'\n", 1)
                   .on("az", {"repos", "list", "--output", "none"}, "",
                       "ERROR: Before you can run Azure DevOps commands, you need to run the login command\n", 1);
               p.model_lists({kModel});
           },
           {"azure-devops extension: missing", "az login: not signed in — run `az login`, or set AZURE_DEVOPS_EXT_PAT",
            "azure devops auth: " + kNeedsTerminal},
           head(kAzure, "Azure DevOps", "main", "origin/HEAD", "topic") + "\n" + row(true, "az CLI", "installed") +
               row(false, "azure-devops extension", "missing") +
               row(false, "az login", "not signed in — run `az login`, or set AZURE_DEVOPS_EXT_PAT") +
               row(false, "azure devops auth", kNeedsTerminal) + kModelOk,
           {Remedy::make("Add the azure-devops extension", "az", {"extension", "add", "--name", "azure-devops"})}});
}

// The project check reports only the first line of an error it does not recognise.
TEST_F(PreflightFails, ProjectCheckShowsTheFirstLineOfOtherErrors) {
    check({"project unreachable",
           [](Preflight& p) {
               p.origin(kAzure);
               p.tools({"az"})
                   .on_prefix("az", {}, "{}")
                   .on("az", {"account", "show", "--query", "user.name", "-o", "tsv"}, "dev\n")
                   .on("az", {"repos", "list", "--output", "none"}, "", "ERROR: TF400813: no access\nmore detail\n", 1);
               p.model_lists({kModel});
           },
           {"azure devops auth: ERROR: TF400813: no access"},
           head(kAzure, "Azure DevOps", "main", "origin/HEAD", "topic") + "\n" + row(true, "az CLI", "installed") +
               row(true, "azure-devops extension", "installed") + row(true, "az login", "dev") +
               row(false, "azure devops auth", "ERROR: TF400813: no access") + kModelOk,
           {}});
}

// A stored base that origin lacks is reported first. Its failure line has no "name: " prefix, and
// it suggests origin/HEAD's branch. The later checks still run.
TEST_F(PreflightFails, StoredBaseMissingOnOriginComesFirst) {
    check({"stored base missing on origin",
           [](Preflight& p) {
               p.origin(kGithub);
               p.gh_signed_in();
               p.model_lists({kModel});
               services::store::RepoBases bases;
               bases.set(p.repo.dir(), "release");
               services::store::save_repo_bases(bases);
               // A local branch with the same name does not satisfy the check.
               p.repo.git({"branch", "release"});  // a local branch does not count
           },
           {"base branch 'release' does not exist on origin — this repo's actual default looks like 'main' "
            "(origin/HEAD)"},
           head(kGithub, "GitHub", "release", "set for this repository", "topic") +
               "FAIL  base branch on origin  base branch 'release' does not exist on origin — this repo's actual "
               "default looks like 'main' (origin/HEAD)\n\n" +
               row(true, "gh auth", kLoggedInTrimmed) + kModelOk,
           {}});
}

// A missing model offers an `ollama pull` of exactly the configured name.
TEST_F(PreflightFails, ModelNotPulledOffersThePull) {
    check({"model not pulled",
           [](Preflight& p) {
               p.origin(kGithub);
               p.gh_signed_in();
               p.model_lists({"llama3", "phi3"});
           },
           {"model: " + kNotPulled},
           head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" + row(true, "gh auth", kLoggedInTrimmed) +
               row(false, kModel, kNotPulled),
           {kPull}});
}

// For the DeepSeek provider the row is named "deepseek-chat", and a missing API key offers no
// remedy.
TEST_F(PreflightFails, RemoteModelErrorHasNoRemedy) {
    check({"remote model without a key",
           [](Preflight& p) {
               p.origin(kGithub);
               p.gh_signed_in();
               p.config.kind = ProviderKind::DeepSeek;
               p.config.deepseek_url = p.model.url();
           },
           {"model: DEEPSEEK_API_KEY is not set"},
           head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" + row(true, "gh auth", kLoggedInTrimmed) +
               row(false, "deepseek-chat", "DEEPSEEK_API_KEY is not set"),
           {}});
}

// The failure lines and the remedies both follow the order of the rows in the log.
TEST_F(PreflightFails, TwoProblemsAtOnceListBothInOrderWithBothFixes) {
    check({"gh missing and model not pulled",
           [](Preflight& p) {
               p.origin(kGithub);
               p.tools({"az"});
               p.model_lists({"llama3", "phi3"});
           },
           {"gh CLI: " + kNotOnPath, "model: " + kNotPulled},
           head(kGithub, "GitHub", "main", "origin/HEAD", "topic") + "\n" + row(false, "gh CLI", kNotOnPath) +
               row(false, kModel, kNotPulled),
           {kInstallGh, kPull}});
}

// A folder that is not a repository stops at the first git command. The plain git error is
// returned without the preflight heading and without remedies.
TEST_F(Preflight, UnreadableBranchFailsWithThePlainError) {
    support::TempDir plain;  // not a repository at all
    model_lists({kModel});
    auto r = run_task(flow::preflight(plain.str(), config));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("fatal: not a git repository", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("while running: `git branch --show-current`"), std::string::npos);
    EXPECT_EQ(r.error().message.find("Preflight failed"), std::string::npos);
    EXPECT_TRUE(r.error().remedies.empty());
    // The fake server received no request at all.
    EXPECT_EQ(model.request_count(), 0u);  // it stopped before the model
}

// A run in the middle of unfinished git work fails before anything else runs,
// with the other checks still made and listed.
class PreflightUnfinished : public Preflight, public ::testing::WithParamInterface<support::Unfinished> {
public:
    PreflightUnfinished() {
        origin(kGithub);
        gh_signed_in();
        model_lists({kModel});
    }
    // The whole failure for a tree at `dir` on `branch` (empty when detached).
    static std::string failure(const std::string& text, const std::string& branch) {
        return kHeading + text + "\n\n" + head(kGithub, "GitHub", "main", "origin/HEAD", branch) + "FAIL  git state  " +
               text + "\n\n" + row(true, "gh auth", kLoggedInTrimmed) + kModelOk;
    }
    std::string branch_of(const std::filesystem::path& dir) const {
        // The output ends with a newline, which the caller trims away. It is empty when HEAD is
        // detached.
        return support::run_sync({"git", "branch", "--show-current"}, dir.string()).out;
    }
};

TEST_P(PreflightUnfinished, FailsNamingTheOperationAndHowToEndIt) {
    // The branch is read after the state is made, because some states leave HEAD detached.
    GetParam().make(repo.path());
    std::string branch = base::text::trim(branch_of(repo.path()));
    auto r = run();
    ASSERT_FALSE(r.ok()) << "passed:\n" << r.value().detail;
    EXPECT_EQ(r.error().message, failure(GetParam().text, branch));
    EXPECT_TRUE(r.error().remedies.empty());
}

// Each instance is named after its state.
INSTANTIATE_TEST_SUITE_P(States, PreflightUnfinished, ::testing::ValuesIn(support::unfinished_states()),
                         [](const auto& info) { return info.param.name; });

// A linked worktree in the middle of a rebase fails on its own, while the main worktree still
// passes.
TEST_F(PreflightUnfinished, LinkedWorktreeHasStateOfItsOwn) {
    // A linked worktree's .git is a file: its state lives in the main repository's git folder.
    const std::filesystem::path linked = support::add_linked_worktree(repo.path());
    // The rebase leaves HEAD detached in the linked worktree, which is why the expected branch is
    // empty.
    support::stop_rebase_on_conflict(linked);
    auto r = run_task(flow::preflight(linked.string(), config));
    ASSERT_FALSE(r.ok()) << "passed:\n" << r.value().detail;
    EXPECT_EQ(r.error().message,
              failure("a rebase is in progress — finish it with `git rebase --continue` or undo it with "
                      "`git rebase --abort`",
                      ""));
    // The main worktree is not in the middle of anything.
    auto main = run();
    EXPECT_TRUE(main.ok()) << main.error().message;
}

// A detached HEAD with an uncommitted change is not unfinished work. The check passes, with an
// empty branch in the header.
TEST_F(PreflightUnfinished, PlainDetachedHeadPasses) {
    repo.git({"checkout", "-q", "--detach"});
    repo.write("README.md", "detached change\n");
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().detail, head(kGithub, "GitHub", "main", "origin/HEAD", "") + "\n" +
                                    row(true, "gh auth", kLoggedInTrimmed) + kModelOk);
}

}  // namespace
