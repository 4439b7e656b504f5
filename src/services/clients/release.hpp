#pragma once
// Whether releases are made from a repository, and what waits to be released
// since the last tag on the remote base branch.
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace services::release {

using runtime::Task;

struct ReleaseState {
    std::vector<std::string> prs;         // "#{n}" from unreleased subjects, newest first, each once
    std::optional<std::string> last_tag;  // most recent tag reachable from origin/{base}
    unsigned unreleased = 0;              // commits since that tag (all of origin/{base} without one)
    bool releasable = false;

    // The one-line release text.
    std::string summary() const;

    bool operator==(const ReleaseState&) const = default;
};

// Never fails: a failed describe is no tag, a failed log no commits. Without
// `tags_exist` there is nothing to describe, and describe is not run. Its
// commands run in the background (runtime::in_background).
Task<ReleaseState> status(std::string dir, std::string base, bool tags_exist = true);

// A tag was found, or one of the release files exists.
bool releases_from_here(const std::string& dir, bool has_tag);

// The pull-request references "(#n)" at the end of each subject, in order, each once.
std::vector<std::string> pr_numbers(const std::vector<std::string>& subjects);

}  // namespace services::release
