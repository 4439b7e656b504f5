// The commit side of a run: the model drafts the commit and the pull request,
// the commit step stages exactly what was approved, then push and open_pr.
#include <fmt/format.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/llm.hpp"
#include "services/run/flow.hpp"
#include "services/run/review.hpp"

namespace services::flow {

namespace {

using nlohmann::json;

// The name sanitise_branch returns when nothing usable is left, for example when the model's
// branch held only punctuation or non-ASCII characters.
constexpr std::string_view kFallbackBranch = "corvane/change";
// Counted in bytes; sanitise_branch keeps only ASCII, so that is also the number of characters.
constexpr std::size_t kBranchLimit = 40;

// The system prompt for draft_commit. Its member names match the schema built there. The
// 40-character branch rule is enforced again by sanitise_branch whatever the model returns.
const char* const kCommitPrompt =
    "You write git commit messages for a C++ desktop application.\n"
    "Rules:\n"
    "- `subject`: Conventional Commits (feat/fix/chore/docs/refactor/test/perf), imperative mood, at most 72 "
    "characters, no trailing period.\n"
    "- `body`: one to three short lines saying WHY the change was made. Empty string if the subject already says "
    "everything.\n"
    "- `branch`: kebab-case, prefixed with the same type and a slash (e.g. `fix/stale-lockfile`), at most 40 "
    "characters.\n"
    "Describe only what the diff actually shows. Do not invent motivation.";

// The system prompt for draft_pr, asking for the "title" and "body" members that its schema
// requires.
const char* const kPrPrompt =
    "You write pull request descriptions for a C++ desktop application.\n"
    "Rules:\n"
    "- `title`: one line, at most 72 characters, plain language, no type prefix.\n"
    "- `body`: GitHub markdown with exactly three sections: `## What changed`, `## Why`, `## How to test`.\n"
    "- `## How to test` must name the specific screens, commands or cases this diff touches. Never write a generic "
    "checklist.\n"
    "Describe only what the diff shows.";

// Builds a JSON Schema object in which every member is a required string. For example,
// {"title","body"} gives
// {"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"}},"required":["title","body"]}.
json string_schema(const std::vector<std::string>& members) {
    json properties = json::object();
    json required = json::array();
    for (const auto& m : members) {
        properties[m] = json{{"type", "string"}};
        required.push_back(m);
    }
    return json{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// A missing member, or one that is not a string, reads as "". The empty checks in draft_commit and
// draft_pr then catch it.
std::string member(const json& answer, const char* name) {
    auto it = answer.find(name);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns whether anything was removed, which feeds clean_ref's loop.
bool strip_suffix(std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    s.erase(s.size() - suffix.size());
    return true;
}

// Repeats whole passes because one replacement can form a new match. "..." becomes ".." in the
// first pass and "." in the second. Returns true if any pass changed the string.
bool replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (s.find(from) == std::string::npos) return false;
    while (s.find(from) != std::string::npos) {
        std::string out;
        std::size_t start = 0;
        for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
            out.append(s, start, at - start);
            out.append(to);
        }
        out.append(s, start, std::string::npos);
        s = std::move(out);
    }
    return true;
}

// Trims '-', '.' and '/' from both ends, so "/-fix-" becomes "fix" and a string made only of
// separators becomes empty. Returns false when there was nothing to trim.
bool strip_separators(std::string& s) {
    auto sep = [](char c) { return c == '-' || c == '.' || c == '/'; };
    std::size_t b = 0, e = s.size();
    while (b < e && sep(s[b])) ++b;
    while (e > b && sep(s[e - 1])) --e;
    if (b == 0 && e == s.size()) return false;
    s = s.substr(b, e - b);
    return true;
}

// What git's ref rules still refuse in a name made of [a-z0-9_./-]: "..",
// "//", a component starting with "." or ending in ".lock", and separators
// at either end (the cut to 40 characters can leave any of these behind).
void clean_ref(std::string& s) {
    // Loops until a whole pass changes nothing, because one rule can expose another. "x.lock."
    // keeps its suffix in the first pass, since the ".lock" check runs before the trailing "." is
    // trimmed, and loses it in the second.
    for (bool changed = true; changed;) {
        changed = replace_all(s, "..", ".");
        changed |= replace_all(s, "//", "/");
        changed |= replace_all(s, "/.", "/");
        changed |= replace_all(s, ".lock/", "/");
        changed |= strip_suffix(s, ".lock");
        changed |= strip_separators(s);
    }
}

// Model text made safe to show and to commit: terminal escape sequences and
// control characters (ESC, BEL, …, also U+0080..U+009F) go; line breaks and
// tabs stay in a body and become blanks in a one-line text.
std::string without_controls(std::string_view text, bool multi_line) {
    // Operating-system commands (ESC ] … BEL or ESC \) can retitle a terminal: dropped whole.
    std::string no_osc;
    // Bytes are copied until an ESC ] starts an operating-system command. That command is then
    // skipped up to its BEL or ESC terminator. With no terminator, the rest of the text is
    // dropped.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1B' || i + 1 >= text.size() || text[i + 1] != ']') {
            no_osc.push_back(text[i]);
            continue;
        }
        std::size_t end = text.find_first_of("\x07\x1B", i + 2);
        if (end == std::string_view::npos) break;
        i = text[end] == '\x1B' && end + 1 < text.size() && text[end + 1] == '\\' ? end + 1 : end;
        if (text[end] == '\x1B' && i == end) --i;  // another escape starts here
    }
    std::string plain = review::strip_ansi(no_osc);
    std::string out;
    out.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(plain[i]);
        // In a one-line text, a newline or tab becomes a blank. For example, a subject of "a\nb"
        // becomes "a b".
        if (c == '\n' || c == '\t') {
            out.push_back(multi_line ? char(c) : ' ');
        } else if (c == '\r') {
            if (!multi_line) out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < plain.size() && static_cast<unsigned char>(plain[i + 1]) < 0xA0) {
            ++i;  // a C1 control, encoded C2 80..C2 9F
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

// The local time as HHMMSS, or "000000" if formatting fails. The commit step appends it to a
// branch name that is already taken. Both glib objects are released before returning.
std::string time_of_day() {
    GDateTime* now = g_date_time_new_now_local();
    gchar* text = g_date_time_format(now, "%H%M%S");
    std::string out = text ? text : "000000";
    g_free(text);
    g_date_time_unref(now);
    return out;
}

// Each path goes on its own line, indented by two blanks, with no trailing newline; an empty list
// gives "".
std::string join_indented(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += "\n";
        out += "  " + paths[i];
    }
    return out;
}

}  // namespace

// For example, "  Fix: Stale Lockfile! " is trimmed and lowered, the ':' and '!' are dropped and
// each blank becomes '-', giving "fix-stale-lockfile". The result is never empty.
std::string sanitise_branch(std::string_view text) {
    std::string lowered = base::text::lower(base::text::trim_view(text));
    std::string kept;
    // Bytes outside ASCII belong to characters outside ASCII: all dropped.
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/')
            kept.push_back(c);
        else if (c == '\t' || c == ' ')
            kept.push_back('-');
    }
    // Separators are trimmed before the cut so leading ones do not use up the 40 characters.
    // clean_ref runs after the cut and only shortens the name, so the limit still holds.
    strip_separators(kept);
    if (kept.size() > kBranchLimit) kept.resize(kBranchLimit);
    clean_ref(kept);
    if (kept.empty()) return std::string(kFallbackBranch);
    return kept;
}

// True when a commit must go on a new branch: a detached head, the base branch itself, or a
// protected branch. Both commit and the approval text decide on this.
bool must_branch(const RunState& state) {
    std::string branch = state.artifact(artifact::branch);
    // No branch is a detached head: committing there leaves nothing to push.
    return branch.empty() || branch == state.artifact(artifact::base) || git::is_protected(branch);
}

// Sends the diffstat and diff together with a three-string schema. The subject is made one line
// and the body keeps its line breaks; controls are removed before trimming, so a trailing newline
// turned blank is trimmed too. The branch is sanitised and so never empty. Only an empty subject
// fails the step; an empty body is allowed. These artifacts are what commit later reads.
Task<StepResult> draft_commit(LlmConfig config, RunState state) {
    std::string user =
        fmt::format("Diffstat:\n{}\n\nDiff:\n{}", state.artifact(artifact::stat), state.artifact(artifact::diff));
    std::string system = kCommitPrompt;
    std::vector<std::string> members{"branch", "subject", "body"};
    json schema = string_schema(members);
    auto answer = co_await llm::complete_json(std::move(config), std::move(system), std::move(user), std::move(schema));
    if (!answer) co_return StepFailure::from(answer.error());
    std::string subject = base::text::trim(without_controls(member(*answer, "subject"), false));
    std::string body = base::text::trim(without_controls(member(*answer, "body"), true));
    std::string branch = sanitise_branch(member(*answer, "branch"));
    if (subject.empty()) co_return StepFailure::from("model returned an empty commit subject");
    StepOutcome o;
    o.summary = subject;
    o.detail = fmt::format("branch:  {}\nsubject: {}\n\n{}", branch, subject, body);
    o.artifacts = {{artifact::branch_name, branch}, {artifact::commit_subject, subject}, {artifact::commit_body, body}};
    co_return o;
}

// Reads the commit_subject artifact from draft_commit; if it is missing, an empty subject is sent
// as is. Only an empty title fails the step.
Task<StepResult> draft_pr(LlmConfig config, RunState state) {
    std::string user =
        fmt::format("Commit subject: {}\n\nDiffstat:\n{}\n\nDiff:\n{}", state.artifact(artifact::commit_subject),
                    state.artifact(artifact::stat), state.artifact(artifact::diff));
    std::string system = kPrPrompt;
    std::vector<std::string> members{"title", "body"};
    json schema = string_schema(members);
    auto answer = co_await llm::complete_json(std::move(config), std::move(system), std::move(user), std::move(schema));
    if (!answer) co_return StepFailure::from(answer.error());
    std::string title = base::text::trim(without_controls(member(*answer, "title"), false));
    std::string body = base::text::trim(without_controls(member(*answer, "body"), true));
    if (title.empty()) co_return StepFailure::from("model returned an empty PR title");
    StepOutcome o;
    o.summary = title;
    o.detail = fmt::format("{}\n\n{}", title, body);
    o.artifacts = {{artifact::pr_title, title}, {artifact::pr_body, body}};
    co_return o;
}

// Refuses to run during an unfinished operation. It then branches if must_branch says so, decides
// which paths are approved, and stages exactly those while unstaging anything else in the index.
// Finally it commits and reports the new HEAD.
Task<StepResult> commit(std::string repo, RunState state, std::string step_id) {
    // Neither a branch nor a commit on top of an unfinished rebase or merge, nor over conflict markers.
    auto unfinished = co_await git::unfinished_operation(repo);
    // A failed check and a described unfinished operation both stop the step, each with its own
    // message.
    if (!unfinished) co_return StepFailure::from(unfinished.error());
    if (!unfinished->empty()) co_return StepFailure::from(*unfinished);
    std::string log;
    std::string work_branch;
    if (must_branch(state)) {
        std::string name = state.artifact(artifact::branch_name);
        // A name already taken gets the time appended, so "fix/x" becomes, for example,
        // "fix/x-142503". branch_problem then vets the final name before git sees it.
        if (co_await git::branch_exists(repo, name)) name = fmt::format("{}-{}", name, time_of_day());
        if (auto why = co_await internal::branch_problem(repo, name)) co_return StepFailure::from(*why);
        auto r = co_await git::run_git(repo, calls::git::checkout_new(name));
        if (!r) co_return StepFailure::from(r.error());
        log += *r;
        log += fmt::format("created and switched to {}\n", name);
        work_branch = name;
    } else {
        work_branch = state.artifact(artifact::branch);
        log += fmt::format("already on {}, committing there\n", work_branch);
    }

    // The files approved on this step's own checklist; without a checklist
    // (the step ran ungated) every scanned path.
    std::vector<std::string> paths;
    // A non-empty checklist with nothing ticked fails the step instead of falling back to every
    // scanned path.
    auto record = state.runs.find(step_id);
    if (record != state.runs.end() && !record->second.items.empty()) {
        paths = record->second.included_keys();
        if (paths.empty()) co_return StepFailure::from("no files selected to stage");
    } else {
        for (auto& line : base::text::lines(state.artifact(artifact::commit_paths)))
            if (!base::text::is_blank(line)) paths.push_back(git::unquote_path(line));
    }

    // With nothing to stage, no commit is made and the current HEAD is reported. It carries the
    // same two artifacts, so push and open_pr work either way.
    if (paths.empty()) {
        auto sha = co_await git::head_sha(repo);
        if (!sha) co_return StepFailure::from(sha.error());
        log += fmt::format("nothing to stage \xE2\x80\x94 {} already committed\n", *sha);
        StepOutcome o;
        o.summary = fmt::format("{} already on {}", *sha, work_branch);
        o.detail = log;
        o.artifacts = {{artifact::work_branch, work_branch}, {artifact::commit_sha, *sha}};
        co_return o;
    }

    // Without the status the index is unknown: staging blind could commit
    // files nobody approved.
    auto status = co_await git::status(repo);
    if (!status) co_return StepFailure::from(status.error());
    const std::vector<git::FileChange>& changes = *status;

    // With 5 approved paths of which 3 need adding, the log reads "staged 3 file(s)" and "2
    // path(s) already staged".
    std::vector<std::string> to_stage = git::needs_staging(changes, paths);
    const std::size_t staging = to_stage.size();
    if (staging > 0) {
        auto r = co_await git::add(repo, std::move(to_stage));
        if (!r) co_return StepFailure::from(r.error());
        log += fmt::format("staged {} file(s)\n", staging);
    }
    if (paths.size() > staging) log += fmt::format("{} path(s) already staged\n", paths.size() - staging);

    // Without this step, files staged before the run would ride along in the commit.
    std::vector<std::string> to_unstage = git::staged_but_unapproved(changes, paths);
    if (!to_unstage.empty()) {
        // The list is built before to_unstage is moved into the call.
        std::string listed = join_indented(to_unstage);
        std::size_t n = to_unstage.size();
        auto r = co_await git::unstage(repo, std::move(to_unstage));
        if (!r) co_return StepFailure::from(r.error());
        log += fmt::format("unstaged {} path(s) that were not approved (working tree untouched):\n{}\n", n, listed);
    }

    std::string subject = state.artifact(artifact::commit_subject);
    std::string body = state.artifact(artifact::commit_body);
    auto committed = co_await git::commit(repo, std::move(subject), std::move(body));
    if (!committed) co_return StepFailure::from(committed.error());
    log += *committed;

    // The SHA is read after the commit, so it names the new commit.
    auto sha = co_await git::head_sha(repo);
    if (!sha) co_return StepFailure::from(sha.error());
    StepOutcome o;
    o.summary = fmt::format("{} on {}", *sha, work_branch);
    o.detail = log;
    o.artifacts = {{artifact::work_branch, work_branch}, {artifact::commit_sha, *sha}};
    co_return o;
}

// Pushes the work_branch that commit recorded, after branch_problem has vetted it.
Task<StepResult> push(std::string repo, RunState state) {
    std::string branch = state.artifact(artifact::work_branch);
    if (auto why = co_await internal::branch_problem(repo, branch)) co_return StepFailure::from(*why);
    auto r = co_await git::run_git(repo, calls::git::push_upstream(branch));
    // git's message may name the remote's address, credentials and all.
    if (!r) co_return StepFailure::from(forge::redact(r.error()));
    StepOutcome o;
    o.summary = fmt::format("pushed {}", branch);
    o.detail = *r;
    o.artifacts = {{artifact::push_output, *r}};
    co_return o;
}

// Opens the pull request from the work branch into the base branch on the forge recorded in the
// run. The returned URL becomes the summary, the detail and the pr_url artifact.
Task<StepResult> open_pr(std::string repo, RunState state) {
    forge::Forge forge = forge::from_key(state.artifact(artifact::forge));
    std::string base = state.artifact(artifact::base);
    std::string head = state.artifact(artifact::work_branch);
    std::string title = state.artifact(artifact::pr_title);
    std::string body = state.artifact(artifact::pr_body);
    auto url = co_await forge::create_pr(forge, std::move(repo), std::move(base), std::move(head), std::move(title),
                                         std::move(body));
    if (!url) co_return StepFailure::from(url.error());
    StepOutcome o;
    o.summary = *url;
    o.detail = *url;
    o.artifacts = {{artifact::pr_url, *url}};
    co_return o;
}

}  // namespace services::flow
