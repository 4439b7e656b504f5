/*
 * Works out whether a repository is released from this clone and what has reached origin's base
 * branch since its last tag. `status` asks git for the last tag reachable from origin's base
 * branch, decides releasability from that tag or from a known release script or pipeline file,
 * then lists the commit subjects after the tag and gathers "(#n)" references from them. `summary`
 * turns the result into the row's text.
 */
#include "services/clients/release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git.hpp"

namespace services::release {

namespace {

// Any one of these paths existing marks the repository as released from here; they are checked
// only when no tag was found.
constexpr const char* kReleaseFiles[] = {
    "scripts/release.sh",          ".github/workflows/release.yml", ".github/workflows/release.yaml",
    "azure-pipelines-release.yml", "azure-pipelines-release.yaml",  ".azuredevops/release.yml",
    ".azuredevops/release.yaml",   ".pipelines/release.yml",        ".pipelines/release.yaml",
};

}  // namespace

// For example, 3 commits since v1.2 citing #4 and #7 give "3 commits since v1.2 (#4, #7)"; 1
// commit with no tag gives "1 commit, never tagged".
std::string ReleaseState::summary() const {
    if (!releasable) return "not released from here";
    if (unreleased == 0) return last_tag ? fmt::format("released at {}", *last_tag) : "never released";
    const char* plural = unreleased == 1 ? "" : "s";
    std::string text = last_tag ? fmt::format("{} commit{} since {}", unreleased, plural, *last_tag)
                                : fmt::format("{} commit{}, never tagged", unreleased, plural);
    if (prs.empty()) return text;
    return fmt::format("{} ({})", text, base::text::join(prs, ", "));
}

bool releases_from_here(const std::string& dir, bool has_tag) {
    if (has_tag) return true;
    namespace fs = std::filesystem;
    for (const char* rel : kReleaseFiles) {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as absent instead of throwing.
        if (fs::exists(fs::path(dir) / rel, ec)) return true;
    }
    return false;
}

// Uses the last "(#" in each subject and needs only digits before the next ")": "Fix (#12)" gives
// "#12", "(#12a)" gives nothing; repeats are dropped and first-seen order is kept.
std::vector<std::string> pr_numbers(const std::vector<std::string>& subjects) {
    std::vector<std::string> out;
    for (const auto& s : subjects) {
        auto open = s.rfind("(#");
        if (open == std::string::npos) continue;
        auto close = s.find(')', open + 2);
        if (close == std::string::npos) continue;
        std::string digits = s.substr(open + 2, close - open - 2);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string ref = "#" + digits;
        if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    }
    return out;
}

Task<ReleaseState> status(std::string dir, std::string base, bool tags_exist) {
    const auto quiet = co_await runtime::in_background();
    ReleaseState st;
    std::string remote_base = "origin/" + base;
    // Without tags no describe runs and `last_tag` stays empty.
    if (tags_exist) {
        auto describe = co_await git::run_git(dir, calls::git::last_tag(remote_base));
        if (describe) {
            std::string tag = base::text::trim(describe.value());
            if (!tag.empty()) st.last_tag = std::move(tag);
        }
    }
    st.releasable = releases_from_here(dir, st.last_tag.has_value());
    // An unreleasable repository keeps no tag and counts no commits.
    if (!st.releasable) {
        st.last_tag.reset();
        co_return st;
    }
    // With tag "v1" and base "main" the range is "v1..origin/main"; without a tag it is the whole
    // history of origin/main.
    std::string range = st.last_tag ? fmt::format("{}..{}", *st.last_tag, remote_base) : remote_base;
    std::string log;
    // A tag that begins with "-" would be read by git as an option: count it as no history.
    if (range.front() != '-') {
        auto r = co_await git::run_git(dir, calls::git::subjects(range));
        if (r) log = std::move(r.value());
    }
    // Each non-blank subject line is one unreleased commit; a failed git call leaves the log empty
    // and the count at 0.
    auto subjects = base::text::nonblank_lines(log);
    st.unreleased = unsigned(subjects.size());
    st.prs = pr_numbers(subjects);
    co_return st;
}

}  // namespace services::release
