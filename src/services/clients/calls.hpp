#pragma once
// The git, gh and az command lines the program relies on, and the words of
// their output it reads. Argument builders only: running them is the caller's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::calls {

using Args = std::vector<std::string>;

// Texts of any length go on standard input: Linux refuses a single argument
// over 128 KiB. `stdin_text` is what a quoted here-document of the text
// hands over, so the command shown for approval is the one that runs.
inline std::string stdin_text(std::string text) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    return text;
}

namespace git {
inline constexpr std::string_view program = "git";
inline Args short_head() { return {"rev-parse", "--short", "HEAD"}; }
inline Args verify_ref(std::string ref) { return {"rev-parse", "--verify", "--quiet", std::move(ref)}; }
inline Args current_branch() { return {"branch", "--show-current"}; }
inline Args origin_url() { return {"remote", "get-url", "origin"}; }
inline Args origin_head() { return {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}; }
// NUL-separated entries keep every byte of a name; untracked folders are
// listed file by file, so nothing is committed without being shown.
inline Args status_porcelain() { return {"status", "--porcelain", "-z", "--untracked-files=all"}; }
// The same entries with the branch, its upstream and the counts against it
// in front. The counts are asked for: porcelain output is never told to skip them.
inline Args status_branch() {
    return {"status", "--porcelain=v2", "--branch", "--ahead-behind", "-z", "--untracked-files=all"};
}
// The refs the base branch is chosen from, and the tags. A dangling symbolic
// ref is not listed: origin_head() still reads it.
inline Args base_refs(bool tags) {
    Args a{"for-each-ref",
           "--format=%(refname) %(symref:short)",
           "refs/remotes/origin/HEAD",
           "refs/remotes/origin/main",
           "refs/remotes/origin/master",
           "refs/heads/main",
           "refs/heads/master"};
    if (tags) a.push_back("refs/tags/");
    return a;
}
// Each branch's commit beside its name: the counts need no lookup of their own.
inline Args local_branches() { return {"branch", "--format=%(objectname) %(refname:short)"}; }
// Where git keeps an operation's state: one path a line, relative to the
// folder or absolute (a linked worktree has a git folder of its own).
inline Args git_paths(const std::vector<std::string>& names) {
    Args a{"rev-parse"};
    for (const auto& n : names) a.insert(a.end(), {"--git-path", n});
    return a;
}
inline Args unmerged_paths() { return {"ls-files", "--unmerged", "-z"}; }
// A revision is never read as a path, nor a path as a revision: a file
// named HEAD or main is tracked like any other. Hence the "--" after it.
inline Args count(std::string range) { return {"rev-list", "--count", std::move(range), "--"}; }
// Object names, and the excluded base, come on standard input.
inline Args object_types() { return {"cat-file", "--batch-check=%(objecttype)", "--buffer"}; }
inline Args walk_branches() { return {"rev-list", "--parents", "--branches", "--stdin", "--"}; }
inline Args last_tag(std::string ref) { return {"describe", "--tags", "--abbrev=0", std::move(ref)}; }
inline Args subjects(std::string range) { return {"log", "--format=%s", std::move(range), "--"}; }
inline Args diff_stat(std::string what) { return {"diff", std::move(what), "--stat", "--"}; }
inline Args diff_unified(std::string what) { return {"diff", std::move(what), "--unified=3", "--"}; }
// Paths taken from the working tree are names, never pathspec magic: "--"
// ends option parsing, but without this git still reads ":!x" or "*" as patterns.
inline constexpr std::string_view literal_paths = "--literal-pathspecs";
inline Args diff_untracked(std::string path) {
    return {std::string(literal_paths), "diff", "--no-index", "--unified=3", "--", "/dev/null", std::move(path)};
}
inline Args add(const std::vector<std::string>& paths) {
    Args a{std::string(literal_paths), "add", "--"};
    a.insert(a.end(), paths.begin(), paths.end());
    return a;
}
inline Args unstage(const std::vector<std::string>& paths) {
    Args a{std::string(literal_paths), "restore", "--staged", "--"};
    a.insert(a.end(), paths.begin(), paths.end());
    return a;
}
// The message as two -m arguments would make it: subject, a blank line, body.
inline std::string commit_message(std::string subject, std::string body) {
    if (!body.empty()) subject += "\n\n" + body;
    return subject;
}
// The message comes on standard input.
inline Args commit() { return {"commit", "-F", "-"}; }
inline Args checkout_new(std::string name) { return {"checkout", "-b", std::move(name)}; }
inline Args push_upstream(std::string branch) { return {"push", "-u", "origin", std::move(branch)}; }
inline Args fetch(std::string base, std::string head) { return {"fetch", "origin", std::move(base), std::move(head)}; }
// The trailing "--" keeps a branch name from ever meaning a file.
inline Args checkout(std::string base) { return {"checkout", std::move(base), "--"}; }
inline Args pull_ff_only() { return {"pull", "--ff-only"}; }
inline Args check_branch_name(std::string name) { return {"check-ref-format", "--branch", std::move(name)}; }
}  // namespace git

namespace gh {
inline constexpr std::string_view program = "gh";
inline constexpr std::string_view logged_in = "Logged in";
inline constexpr std::string_view no_prs_found = "no pull requests found";
inline constexpr std::string_view no_open_prs = "no open pull requests";
inline constexpr std::string_view not_mergeable = "not mergeable";
inline Args version() { return {"--version"}; }
inline Args auth_status() { return {"auth", "status"}; }
// The body comes on standard input.
inline Args pr_create(std::string base, std::string head, std::string title) {
    return {"pr",          "create", "--base", std::move(base), "--head", std::move(head), "--title", std::move(title),
            "--body-file", "-"};
}
// `number` empty: the pull request of the current branch.
inline Args pr_view(std::string number, std::string fields) {
    Args a{"pr", "view"};
    if (!number.empty()) a.push_back(std::move(number));
    a.push_back("--json");
    a.push_back(std::move(fields));
    return a;
}
inline Args pr_list(std::string state, bool limit_200, std::string fields) {
    Args a{"pr", "list", "--state", std::move(state)};
    if (limit_200) {
        a.push_back("--limit");
        a.push_back("200");
    }
    a.push_back("--json");
    a.push_back(std::move(fields));
    return a;
}
inline Args pr_merge(std::string number) { return {"pr", "merge", std::move(number), "--squash", "--delete-branch"}; }
inline Args pr_close(std::string number, std::string comment) {
    return {"pr", "close", std::move(number), "--comment", std::move(comment)};
}
inline Args failed_job_log(std::string job) { return {"run", "view", "--job", std::move(job), "--log-failed"}; }
}  // namespace gh

namespace az {
inline constexpr std::string_view program = "az";
inline constexpr std::string_view extension = "azure-devops";
inline constexpr std::string_view needs_login = "you need to run the login command";
inline Args version() { return {"version"}; }
inline Args extension_show() { return {"extension", "show", "--name", "azure-devops"}; }
inline Args extension_add() { return {"extension", "add", "--name", "azure-devops"}; }
inline Args signed_in_user() { return {"account", "show", "--query", "user.name", "-o", "tsv"}; }
inline Args project_access() { return {"repos", "list", "--output", "none"}; }
// `--name value`, or `--name=value` when the value begins with "-": az's
// argument parser would take a separate "-x…" for an option of its own.
// Joined too when the value holds a "=": az reads a separate argument's
// text after its first "=" as a file name when that text begins with "@".
inline void add_value(Args& a, std::string name, std::string value) {
    if (!value.empty() && (value.front() == '-' || value.find('=') != std::string::npos)) {
        a.push_back(std::move(name) + "=" + std::move(value));
        return;
    }
    a.push_back(std::move(name));
    a.push_back(std::move(value));
}
// az reads a value "@file" from that file: the description comes on
// standard input.
inline constexpr std::string_view from_stdin = "@/dev/stdin";
// A branch as az takes it. A name that begins with "@" goes as its full
// reference, which az reads as text and resolves to the same branch.
inline std::string branch(std::string name) {
    if (!name.empty() && name.front() == '@') name.insert(0, "refs/heads/");
    return name;
}
// Where az would read an argument as a file name: it, or its text after its
// first "=", begins with "@" and names something. The description's own
// standard input is meant as one and never counted.
inline std::optional<std::size_t> file_read(const Args& a) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == from_stdin && i > 0 && a[i - 1] == "--description") continue;
        std::string_view v = a[i];
        if (auto eq = v.find('='); eq != std::string_view::npos) v.remove_prefix(eq + 1);
        if (v.size() > 1 && v.front() == '@') return i;
    }
    return std::nullopt;
}
inline Args pr_create(std::string source, std::string target, std::string title) {
    Args a{"repos", "pr", "create"};
    add_value(a, "--source-branch", branch(std::move(source)));
    add_value(a, "--target-branch", branch(std::move(target)));
    add_value(a, "--title", std::move(title));
    a.insert(a.end(), {"--description", std::string(from_stdin), "--output", "json"});
    return a;
}
// `source` empty: every active pull request.
inline Args pr_list(std::string source) {
    Args a{"repos", "pr", "list"};
    if (!source.empty()) add_value(a, "--source-branch", branch(std::move(source)));
    a.insert(a.end(), {"--status", "active", "--output", "json"});
    return a;
}
inline Args pr_show(std::string id) {
    Args a{"repos", "pr", "show"};
    add_value(a, "--id", std::move(id));
    a.insert(a.end(), {"--output", "json"});
    return a;
}
inline Args pr_complete(std::string id) {
    Args a{"repos", "pr", "update"};
    add_value(a, "--id", std::move(id));
    a.insert(a.end(), {"--status", "completed", "--delete-source-branch", "true", "--output", "none"});
    return a;
}
}  // namespace az

}  // namespace services::calls
