// Preflight: everything a run depends on, checked before anything is
// touched. Every problem is collected so the user sees them all at once.
#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/forge_run.hpp"
#include "services/clients/llm.hpp"
#include "services/run/flow.hpp"

namespace services::flow {

namespace {

using forge::Check;
using forge::Forge;

// Shared detail for a tool that cannot be started; the gh and az rows both use it, and only the gh
// row gets a remedy attached.
constexpr const char* kNotOnPath =
    "not found on PATH \xE2\x80\x94 install it, or check it is on the PATH this app inherits";
// Reason text for a base read from the store. It also serves as a marker: the base is checked
// against origin further down only when `reason` equals this text.
constexpr const char* kStoredBase = "set for this repository";

// Tool and sign-in checks run in the application's own folder: they do not
// depend on the repository.
const std::string kHere = ".";

// `find` returns npos when there is no newline, and `substr(0, npos)` then keeps the whole text.
// For example, "a\nb" gives "a" and "abc" gives "abc".
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Every path here yields exactly one row. When gh is missing, the row is fixable with "brew
// install gh". When gh is installed but the auth check fails, the sign-in check stops there.
Task<std::vector<Check>> github_checks() {
    std::vector<Check> rows;
    if (!co_await git::has_gh()) {
        std::vector<std::string> args{"install", "gh"};
        rows.push_back(Check::fixable("gh CLI", kNotOnPath, graph::Remedy::make("Install gh", "brew", args)));
        co_return rows;
    }
    // On success, the row's detail is the first output line containing the gh "logged in" marker,
    // trimmed. If no line has it, the detail stays "authenticated".
    auto r = co_await forge::run_gh(kHere, calls::gh::auth_status());
    if (!r) {
        rows.push_back(Check::fail("gh auth", "not authenticated \xE2\x80\x94 run `gh auth login`, or set GH_TOKEN"));
        co_return rows;
    }
    std::string detail = "authenticated";
    for (const auto& line : base::text::lines(*r)) {
        if (line.find(calls::gh::logged_in) != std::string::npos) {
            detail = base::text::trim(line);
            break;
        }
    }
    rows.push_back(Check::pass("gh auth", detail));
    co_return rows;
}

// Only a missing az ends these checks early, with one row. Otherwise four rows follow, whatever
// the extension and sign-in checks return, so the user sees each problem at once.
Task<std::vector<Check>> azure_checks(std::string repo) {
    std::vector<Check> rows;
    if (!co_await forge::run_az(kHere, calls::az::version())) {
        rows.push_back(Check::fail("az CLI", kNotOnPath));
        co_return rows;
    }
    rows.push_back(Check::pass("az CLI", "installed"));

    if (co_await forge::run_az(kHere, calls::az::extension_show())) {
        rows.push_back(Check::pass("azure-devops extension", "installed"));
    } else {
        // A missing extension is the only fixable Azure row. Its remedy runs the az program with
        // the extension-add arguments.
        rows.push_back(
            Check::fixable("azure-devops extension", "missing",
                           graph::Remedy::make("Add the azure-devops extension", std::string(calls::az::program),
                                               calls::az::extension_add())));
    }

    auto user = co_await forge::run_az(kHere, calls::az::signed_in_user());
    if (user)
        rows.push_back(Check::pass("az login", base::text::trim(*user)));
    else
        rows.push_back(
            Check::fail("az login", "not signed in \xE2\x80\x94 run `az login`, or set AZURE_DEVOPS_EXT_PAT"));

    // The one az call run in the repository's folder rather than in `kHere`. Reaching the project
    // is what proves the sign-in works for this repository.
    auto reach = co_await forge::run_az(std::move(repo), calls::az::project_access());
    if (reach) {
        rows.push_back(Check::pass("azure devops auth", "can reach the project"));
    } else {
        // Error classification: text with the needs-login marker gets sign-in advice, an empty
        // error gets a generic line, and anything else is cut to its first line.
        const std::string& e = reach.error();
        std::string detail;
        if (e.find(calls::az::needs_login) != std::string::npos)
            detail =
                "not signed in to Azure DevOps \xE2\x80\x94 run `az login` again, or `az devops login` with a PAT. "
                "Neither can be done from here: both need a terminal.";
        else if (e.empty())
            detail = "could not reach the project";
        else
            detail = first_line(e);
        rows.push_back(Check::fail("azure devops auth", detail));
    }
    co_return rows;
}

// The tool and sign-in rows of the forge.
Task<std::vector<Check>> credential_checks(Forge forge, std::string repo) {
    // Each case returns its own rows. `None` breaks out of the switch to the single "no origin"
    // row below, so there is no remote to check credentials against.
    switch (forge.kind) {
        case Forge::Kind::GitHub: co_return co_await github_checks();
        case Forge::Kind::Azure: co_return co_await azure_checks(std::move(repo));
        case Forge::Kind::Unsupported: {
            std::vector<Check> rows;
            rows.push_back(Check::fail(
                "forge", fmt::format("{} is not supported \xE2\x80\x94 GitHub and Azure DevOps only. Everything up to "
                                     "and including the push still works.",
                                     forge.host)));
            co_return rows;
        }
        case Forge::Kind::None: break;
    }
    std::vector<Check> rows;
    rows.push_back(Check::fail("remote", "this repository has no `origin` remote"));
    co_return rows;
}

}  // namespace

// Problems are collected rather than returned one by one. Only a failure to read the branch or the
// git state ends the step early. Every other check still runs, and the log records each one in
// order: remote, base, branch, git state, stored base, credentials, model.
Task<StepResult> preflight(std::string repo, LlmConfig config) {
    std::string log;
    std::vector<std::string> failures;
    std::vector<Remedy> fixes;

    auto remote = co_await git::remote_url(repo);
    // With no remote, the forge is `none`, and credential_checks then reports the missing
    // `origin`.
    Forge forge = remote ? forge::detect(*remote) : Forge::none();
    // A token written into the address must not reach the log, the failure or the artifact.
    std::string shown_remote = remote ? forge::redact(*remote) : std::string();
    log += fmt::format("remote  {}\nforge   {}\n", remote ? shown_remote : std::string("(none)"), forge.label());

    std::string base, reason;
    store::RepoBases bases = store::load_repo_bases();
    // A base stored for this exact repository path wins over detection. Only such a stored base is
    // later checked for existence on origin.
    if (auto it = bases.base.find(repo); it != bases.base.end()) {
        base = it->second;
        reason = kStoredBase;
    } else {
        auto detected = co_await git::default_remote_branch(repo);
        base = detected.branch;
        reason = detected.reason;
    }

    auto branch = co_await git::current_branch(repo);
    if (!branch) co_return StepFailure::from(branch.error());
    log += fmt::format("base    {}  ({})\nbranch  {}\n", base, reason, *branch);
    // A protected branch is only noted in the log, never counted as a failure.
    if (git::is_protected(*branch))
        log += fmt::format("        {} is protected \xE2\x80\x94 the commit node will branch off it\n", *branch);
    // A run in the middle of a rebase or over conflicts would commit their markers.
    auto unfinished = co_await git::unfinished_operation(repo);
    if (!unfinished) co_return StepFailure::from(unfinished.error());
    if (!unfinished->empty()) {
        log += fmt::format("FAIL  git state  {}\n", *unfinished);
        failures.push_back(*unfinished);
    }

    // A stored base may no longer exist on origin. The failure also runs detection, so the message
    // can suggest what the default looks like.
    if (reason == kStoredBase) {
        std::string on_origin = "refs/remotes/origin/" + base;
        if (co_await git::branch_exists(repo, std::move(on_origin))) {
            log += fmt::format("ok    base branch on origin  {}\n", base);
        } else {
            auto detected = co_await git::default_remote_branch(repo);
            std::string problem = fmt::format(
                "base branch '{}' does not exist on origin \xE2\x80\x94 this repo's actual default looks like '{}' "
                "({})",
                base, detected.branch, detected.reason);
            log += fmt::format("FAIL  base branch on origin  {}\n", problem);
            failures.push_back(std::move(problem));
        }
    }
    log += "\n";

    auto rows = co_await credential_checks(forge, repo);
    for (auto& row : rows) {
        // "ok  " is padded to the width of "FAIL", and the name to 24 columns, so the rows line up
        // in the log.
        log += fmt::format("{}  {:24} {}\n", row.ok ? "ok  " : "FAIL", row.name, row.detail);
        if (row.ok) continue;
        failures.push_back(fmt::format("{}: {}", row.name, row.detail));
        // Remedies are taken only from failing rows, in the order those rows appear.
        if (row.fix) fixes.push_back(std::move(*row.fix));
    }

    // Both names are copied before `config` is moved into the probe, because the log and the pull
    // remedy need them afterwards.
    std::string model = config.active_model();
    std::string pull_model = config.ollama_model;
    auto probe = co_await llm::probe(std::move(config));
    if (probe) {
        log += fmt::format("ok    {:24} {}\n", model, *probe);
    } else {
        log += fmt::format("FAIL  {:24} {}\n", model, probe.error().text);
        failures.push_back(fmt::format("model: {}", probe.error().text));
        // Only a model that has not been pulled gets a remedy, "ollama pull <model>"; any other
        // probe error is listed without one.
        if (probe.error().kind == llm::ProbeError::Kind::ModelNotPulled) {
            std::vector<std::string> args{"pull", pull_model};
            fixes.push_back(graph::Remedy::make(fmt::format("Pull {}", pull_model), "ollama", args));
        }
    }

    if (!failures.empty()) {
        std::string listed;
        // Joined with newlines between entries and none at the end. For example, two failures give
        // "a\nb".
        for (std::size_t i = 0; i < failures.size(); ++i) listed += (i ? "\n" : "") + failures[i];
        StepFailure f;
        f.message =
            fmt::format("Preflight failed. Nothing in the repository has been touched.\n\n{}\n\n{}", listed, log);
        f.remedies = std::move(fixes);
        co_return f;
    }
    StepOutcome o;
    o.summary = fmt::format("{} \xC2\xB7 base {}", forge.label(), base);
    o.detail = log;
    // The artifact holds the redacted address, which is empty when there is no remote, never the
    // raw URL.
    o.artifacts = {{artifact::remote_url, shown_remote}, {artifact::forge, forge.as_key()}, {artifact::base, base}};
    co_return o;
}

}  // namespace services::flow
