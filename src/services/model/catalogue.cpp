/*
 * Holds the constant step catalogue: the artifact-name arrays each step needs and produces, the
 * form fields of the two command steps, the sixteen-entry STEPS table, and the lookups over it.
 * The spans in each StepInfo point into these namespace-scope arrays, which have static storage,
 * so the whole table can be constinit and no lookup allocates. A step's needs are names that other
 * entries produce; for example, preflight produces "base", which scan needs. The last three flags
 * of each entry are model, gated and connection_test in StepInfo order: draft_commit, draft_pr and
 * analyse set model, eight entries are gated, and only run_remote sets connection_test. expand
 * turns "{id}" names into per-node names, so two command nodes never produce the same artifact.
 */
#include "services/model/catalogue.hpp"

namespace services::catalogue {

namespace {

using SV = std::string_view;

// A zero-length array is not allowed, so this single element only gives none() a valid pointer.
// The span built from it has size 0, so the element is never read through it.
constexpr SV kNone[] = {""};  // span of size 0 is taken from it below

constexpr SV kPreflightProduces[] = {"remote_url", "forge", "base"};
constexpr SV kScanNeeds[] = {"base"};
constexpr SV kScanProduces[] = {"branch", "stat", "diff", "commit_paths", "file_notes", "untracked"};
constexpr SV kDraftCommitNeeds[] = {"stat", "diff"};
constexpr SV kDraftCommitProduces[] = {"branch_name", "commit_subject", "commit_body"};
constexpr SV kCommitNeeds[] = {"branch_name", "commit_subject", "commit_body", "commit_paths"};
constexpr SV kCommitProduces[] = {"work_branch", "commit_sha"};
constexpr SV kDraftPrNeeds[] = {"stat", "diff", "commit_subject"};
constexpr SV kDraftPrProduces[] = {"pr_title", "pr_body"};
constexpr SV kPushNeeds[] = {"work_branch"};
constexpr SV kPushProduces[] = {"push_output"};
constexpr SV kOpenPrNeeds[] = {"work_branch", "base", "pr_title", "pr_body"};
constexpr SV kOpenPrProduces[] = {"pr_url"};
constexpr SV kFindPrNeeds[] = {"forge"};
constexpr SV kFindPrProduces[] = {"pr_number", "pr_title", "pr_url", "pr_base", "pr_head"};
constexpr SV kPrStatusNeeds[] = {"pr_number"};
constexpr SV kPrStatusProduces[] = {"checks_summary", "checks_state", "merge_state"};
constexpr SV kPrDiffNeeds[] = {"pr_base", "pr_head"};
constexpr SV kPrDiffProduces[] = {"pr_diff", "pr_stat"};
constexpr SV kAnalyseNeeds[] = {"pr_diff", "pr_stat", "pr_title"};
constexpr SV kAnalyseProduces[] = {"verdict", "analysis", "finding_count"};
constexpr SV kMergeNeeds[] = {"pr_number", "checks_summary", "verdict", "analysis"};
constexpr SV kMergeProduces[] = {"merge_output"};
constexpr SV kSyncNeeds[] = {"pr_base"};
constexpr SV kSyncProduces[] = {"sync_output"};
// Shared by run_script and run_remote. For a node "deploy" this expands to "deploy_output" and
// "deploy_exit".
constexpr SV kCommandProduces[] = {"{id}_output", "{id}_exit"};

// Field order follows ConfigField: key, label, placeholder, help, multiline, required. Here the
// command is a required single line, and stdin is optional multiline text.
constexpr ConfigField kRunScriptFields[] = {
    {"command", "Command", "./scripts/release.sh --patch",
     "Run through `sh -c` in the repository root, so pipes and arguments work as they do in a terminal.", false, true},
    {"stdin", "Answer prompts with", "y",
     "Sent to the command's stdin. A script that asks for confirmation needs this, because it has no terminal to "
     "ask through — and Corvane already asked you at the approval.",
     true, false},
};

// Host and command are required, and only command and stdin are multiline. Identity and port may
// stay blank, which ssh_args turns into no "-i" or "-p".
constexpr ConfigField kRunRemoteFields[] = {
    {"host", "Host", "deploy@staging.example.com", "`user@host`, or any alias from your ~/.ssh/config.", false, true},
    {"command", "Command", "cd /srv/app && ./deploy.sh", "Run by the login shell on the remote host.", true, true},
    {"identity", "Identity file", "~/.ssh/id_ed25519",
     "Optional. Leave empty to let ssh and your agent choose, which is usually the right answer.", false, false},
    {"port", "Port", "22", "Optional.", false, false},
    {"stdin", "Answer prompts with", "y", "Sent to the remote command's stdin.", true, false},
};

// Steps with no inputs use this empty span, e.g. preflight, run_script and run_remote.
constexpr std::span<const SV> none() { return std::span<const SV>(kNone, 0); }

}  // namespace

// clang-format off
constinit const std::array<StepInfo, 16> STEPS = {{
    {"preflight", "Preflight", "Remote, forge, credentials, model",
     "Checks everything a run depends on before anything is touched: the remote and which forge it is, the base "
     "branch, the platform credentials, and that the model answers.",
     none(), kPreflightProduces, {}, StepKind::Preflight, false, false, false},
    {"scan_changes", "Scan changes", "Read the working tree",
     "Reads the uncommitted changes and produces the diff every later step works from. New files get a diff too, "
     "without touching the index.",
     kScanNeeds, kScanProduces, {}, StepKind::Scan, false, true, false},
    {"scan_changes_auto", "Scan changes (auto)", "Read the working tree, no approval",
     "The same scan as \"Scan changes\" — same diff, same artifacts — but does not stop for a look first. For a "
     "flow where reviewing the diff up front adds nothing you don't already know.",
     kScanNeeds, kScanProduces, {}, StepKind::Scan, false, false, false},
    {"draft_commit", "Draft commit message", "Model call — subject, body, branch name",
     "Turns the diff into a Conventional Commits subject, a short body, and a branch name.", kDraftCommitNeeds,
     kDraftCommitProduces, {}, StepKind::DraftCommit, true, false, false},
    {"commit", "Commit", "Branch if needed, stage, commit",
     "Opens a topic branch when sitting on a protected one, stages exactly the files left checked at the "
     "approval, and commits.",
     kCommitNeeds, kCommitProduces, {}, StepKind::Commit, false, true, false},
    {"draft_pr", "Draft PR description", "Model call — title and body",
     "Writes the pull request title and body from the diff. Depends on the diff, not on the push, so it can run "
     "alongside git.",
     kDraftPrNeeds, kDraftPrProduces, {}, StepKind::DraftPr, true, false, false},
    {"push", "Push branch", "git push -u origin <branch>", "Publishes the working branch to origin.", kPushNeeds,
     kPushProduces, {}, StepKind::Push, false, true, false},
    {"open_pr", "Open pull request", "gh pr create / az repos pr create",
     "Opens the pull request on whichever forge the remote points at.", kOpenPrNeeds, kOpenPrProduces, {},
     StepKind::OpenPr, false, true, false},
    {"find_pr", "Find the pull request", "The open PR for this branch",
     "Looks up the open pull request whose source branch is the one checked out.", kFindPrNeeds, kFindPrProduces,
     {}, StepKind::FindPr, false, false, false},
    {"pr_status", "CI status", "Checks and mergeability",
     "Reads the check rollup and merge state from the forge. GitHub only so far; on Azure it reports that it did "
     "not look rather than claiming green.",
     kPrStatusNeeds, kPrStatusProduces, {}, StepKind::PrStatus, false, false, false},
    {"pr_diff", "Fetch the diff", "git diff base...head",
     "Gets the pull request's diff from git rather than the forge, so it works the same on every platform.",
     kPrDiffNeeds, kPrDiffProduces, {}, StepKind::PrDiff, false, true, false},
    {"analyse", "Analyse for regressions", "Model call — what could this break?",
     "Reviews the diff for concrete regressions. Every finding must quote the diff verbatim; quotes that are not "
     "in the diff are dropped.",
     kAnalyseNeeds, kAnalyseProduces, {}, StepKind::Analyse, true, false, false},
    {"merge", "Merge", "Squash and delete the branch",
     "Merges the pull request. The approval shows the CI state and the model's verdict side by side; nothing "
     "blocks the merge on its own.",
     kMergeNeeds, kMergeProduces, {}, StepKind::Merge, false, true, false},
    {"sync", "Back to base", "Checkout the base branch and pull",
     "Returns to the base branch and fast-forwards it.", kSyncNeeds, kSyncProduces, {}, StepKind::Sync, false,
     false, false},
    {"run_script", "Run a script", "A command in the repository",
     "Runs any command in the repository root — a release script, a test suite, a deploy. Its output becomes an "
     "artifact named after this step, so a later step can read it.",
     none(), kCommandProduces, kRunScriptFields, StepKind::RunScript, false, true, false},
    {"run_remote", "Run on a server", "A command over ssh",
     "Runs a command on another machine over ssh — a deploy, a smoke test against staging, a service restart. "
     "Corvane stores no keys: it shells out to your own ssh, so ~/.ssh/config aliases, agent forwarding and "
     "known_hosts all work as they do in a terminal.",
     none(), kCommandProduces, kRunRemoteFields, StepKind::RunRemote, false, true, true},
}};
// clang-format on

const StepInfo* by_key(std::string_view key) {
    // A linear scan of the sixteen entries with a case-sensitive comparison. The keys in STEPS are
    // distinct, so at most one entry matches.
    for (const StepInfo& s : STEPS)
        if (s.key == key) return &s;
    // An unknown key yields nullptr, which FlowDef::to_graph treats as "skip this node".
    return nullptr;
}

namespace {

// Copies the text between markers and puts `id` in place of each "{id}". The search resumes after
// the marker in `name`, so text in `id` is never searched. For example, "{id}_output" with "tests"
// gives "tests_output". With an empty id it gives "_output", and a name with no marker is copied
// unchanged.
std::string expand_one(std::string_view name, std::string_view id) {
    static constexpr std::string_view marker = "{id}";
    std::string out;
    // The name's size is only a starting capacity; a longer id grows the string as needed.
    out.reserve(name.size());
    std::size_t from = 0;
    for (;;) {
        std::size_t at = name.find(marker, from);
        if (at == std::string_view::npos) break;
        out.append(name.substr(from, at - from));
        out.append(id);
        from = at + marker.size();
    }
    // Appends the tail after the last marker, or the whole name when no marker was found.
    out.append(name.substr(from));
    return out;
}

}  // namespace

// For catalogue spans (needs and produces): one result per name, in input order.
std::vector<std::string> expand(std::span<const std::string_view> names, std::string_view id) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (std::string_view n : names) out.push_back(expand_one(n, id));
    return out;
}

// The same expansion for names held as strings.
std::vector<std::string> expand(const std::vector<std::string>& names, std::string_view id) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(expand_one(n, id));
    return out;
}

}  // namespace services::catalogue
