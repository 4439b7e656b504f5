// What a gated step shows before it runs: the approval text, the commit
// checklist and the diff preview. The texts and the checklist only read the
// snapshot; the preview reads the repository.
#include <fmt/format.h>

#include <glib.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/escape.hpp"
#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/forge.hpp"
#include "services/run/flow.hpp"
#include "services/run/review.hpp"

namespace services::flow {

namespace {

std::string setting(const NodeSpec& step, const char* key) {
    auto it = step.config.find(key);
    return it == step.config.end() ? std::string() : it->second;
}

std::string answer_suffix(const NodeSpec& step) {
    std::string stdin_text = setting(step, "stdin");
    if (stdin_text.empty()) return {};
    return "\n\nAnswering prompts with: " + base::escape::quoted(stdin_text);
}

// One shell word that means exactly `text`, as it would have to be typed:
// in double quotes when nothing in it is special there (for an interactive
// shell, "!" is), else in single quotes (a ' written as '\'').
std::string shell_word(std::string_view text) {
    bool plain = true;
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c == '$' || c == '`' || c == '!' || (c < 0x20 && c != '\n' && c != '\t') ||
            c == 0x7F)
            plain = false;
    if (plain) return fmt::format("\"{}\"", text);
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// An argument as typed: bare when nothing in it means anything to a shell.
std::string typed_word(std::string_view arg) {
    bool bare = !arg.empty();
    for (unsigned char c : arg)
        if (!g_ascii_isalnum(c) && std::string_view("_./:@%+=,-").find(char(c)) == std::string_view::npos) bare = false;
    return bare ? std::string(arg) : shell_word(arg);
}

std::string typed(std::string_view program, const calls::Args& args) {
    std::string out(program);
    for (const auto& a : args) out += " " + typed_word(a);
    return out;
}

// `command` reading `text` from a quoted here-document: shown literally, and
// typed into a shell it hands over exactly calls::stdin_text(text).
std::string with_input(std::string command, std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::string tag = "EOF";
    for (int n = 2; std::find(lines.begin(), lines.end(), tag) != lines.end(); ++n) tag = fmt::format("EOF{}", n);
    return fmt::format("{} <<'{}'\n{}{}", command, tag, calls::stdin_text(std::string(text)), tag);
}

std::string commit_text(const RunState& state) {
    std::string first = must_branch(state) ? fmt::format("git checkout -b {}\n", state.artifact(artifact::branch_name))
                                           : fmt::format("stay on branch {}\n", state.artifact(artifact::branch));
    std::string body = state.artifact(artifact::commit_body);
    if (base::text::is_blank(body)) body.clear();
    std::string message = calls::git::commit_message(state.artifact(artifact::commit_subject), std::move(body));
    return first + "git add -- <the files below>\n" +
           with_input(typed(calls::git::program, calls::git::commit()), message);
}

std::string open_pr_text(const RunState& state) {
    std::string base = state.artifact(artifact::base);
    std::string head = state.artifact(artifact::work_branch);
    std::string title = state.artifact(artifact::pr_title);
    // Show the client the step will actually run.
    std::string command = forge::from_key(state.artifact(artifact::forge)).is_azure()
                              ? typed(calls::az::program, calls::az::pr_create(head, base, title))
                              : typed(calls::gh::program, calls::gh::pr_create(base, head, title));
    return with_input(std::move(command), state.artifact(artifact::pr_body));
}

}  // namespace

std::string proposal(const NodeSpec& step, const RunState& state) {
    switch (step.kind) {
        case StepKind::Scan:
            return "git status --porcelain\ngit diff\n\nReads the working tree and produces the diff every later "
                   "step works from. Nothing is written to git \xE2\x80\x94 this only looks.";
        case StepKind::Commit: return commit_text(state);
        case StepKind::Push:
            return fmt::format("git push -u origin {}\n\nThis publishes the branch to origin.",
                               state.artifact(artifact::work_branch));
        case StepKind::OpenPr: return open_pr_text(state);
        case StepKind::PrDiff: {
            std::string base = state.artifact(artifact::pr_base);
            std::string head = state.artifact(artifact::pr_head);
            return fmt::format(
                "git fetch origin {} {}\ngit diff origin/{}...origin/{}\n\nReads the pull request's diff from git "
                "\xE2\x80\x94 nothing is written, this only looks. Worth a look before the model analyses it.",
                base, head, base, head);
        }
        case StepKind::Merge: return review::proposal(step.kind, state);
        case StepKind::RunScript:
            return fmt::format("sh -c '{}'\n\nin {}{}", setting(step, "command"), state.artifact(artifact::branch),
                               answer_suffix(step));
        case StepKind::RunRemote:
            return fmt::format("ssh {} '{}'\n\nThis runs on another machine.{}", setting(step, "host"),
                               setting(step, "command"), answer_suffix(step));
        default: return {};
    }
}

std::vector<ProposalItem> proposal_items(const NodeSpec& step, const RunState& state) {
    std::vector<ProposalItem> items;
    if (step.kind != StepKind::Commit) return items;
    // Looked up once per path: a tree of many files must not cost the square of them.
    std::unordered_set<std::string_view> unticked;
    for (const auto& [id, run] : state.runs)
        for (const auto& item : run.items)
            if (!item.included) unticked.insert(item.key);
    // Each note line under the text before its first tab, the first line of
    // a name winning; a path holding a tab itself is looked for line by line.
    const std::vector<std::string> notes = base::text::lines(state.artifact(artifact::file_notes));
    std::unordered_map<std::string_view, std::string_view> note_of;
    note_of.reserve(notes.size());
    for (std::string_view line : notes) {
        std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos) note_of.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    const std::vector<std::string> lines = base::text::lines(state.artifact(artifact::commit_paths));
    items.reserve(lines.size());
    for (std::string_view line : lines) {
        if (base::text::is_blank(line)) continue;
        ProposalItem item;
        item.key = git::unquote_path(line);
        item.label = std::string(line);
        item.note = "modified";
        if (line.find('\t') == std::string_view::npos) {
            if (auto it = note_of.find(line); it != note_of.end()) item.note = std::string(it->second);
        } else {
            for (std::string_view n : notes)
                if (n.size() > line.size() && n.substr(0, line.size()) == line && n[line.size()] == '\t') {
                    item.note = std::string(n.substr(line.size() + 1));
                    break;
                }
        }
        item.included = !unticked.count(item.key);
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

Task<std::optional<std::string>> scan_preview(std::string repo, std::optional<TreeReading>* reading) {
    // The whole scan's reading, so that the approved step need not read
    // again, and can tell when the tree no longer reads as approved (a clean
    // one included).
    auto read = co_await read_tree(repo);
    if (!read) co_return std::nullopt;
    std::optional<std::string> diff;
    if (!read->changes.empty()) diff = read->diff;
    if (reading) *reading = std::move(read).value();
    co_return diff;
}

Task<std::optional<std::string>> pr_preview(std::string repo, std::string base, std::string head) {
    if (base.empty() || head.empty()) co_return std::nullopt;
    // The names come from the forge: only proper branch names reach git.
    if (co_await internal::branch_problem(repo, base)) co_return std::nullopt;
    if (co_await internal::branch_problem(repo, head)) co_return std::nullopt;
    (void)co_await git::run_git(repo, calls::git::fetch(base, head));
    calls::Args diff = calls::git::diff_unified(fmt::format("origin/{}...origin/{}", base, head));
    auto out = co_await git::run_git(repo, std::move(diff));
    if (!out || base::text::is_blank(*out)) co_return std::nullopt;
    co_return diffview::cap(*out);
}

Task<std::optional<std::string>> no_preview() { co_return std::nullopt; }

}  // namespace

// Not a coroutine: what a preview needs is taken from the snapshot at once,
// which is not copied (a commit's holds every changed file, twice).
Task<std::optional<std::string>> diff_preview(const NodeSpec& step, const std::string& repo, const RunState& state,
                                              std::optional<TreeReading>* reading) {
    if (step.kind == StepKind::Scan) return scan_preview(repo, reading);
    if (step.kind == StepKind::PrDiff)
        return pr_preview(repo, state.artifact(artifact::pr_base), state.artifact(artifact::pr_head));
    return no_preview();
}

}  // namespace services::flow
