#pragma once
// Discovery of the git repositories of an opened folder: the folder itself and
// its direct children.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace services::store {

// A repository of an opened folder.
struct Repo {
    std::string path;  // as built by discovery, bytes as on disk; also the repository key of the store
    std::string name;  // the last path component (invalid UTF-8 replaced), or the whole path when there is none

    static Repo from_path(std::string_view path);

    bool operator==(const Repo&) const = default;
};

// The name of the repository of `repos` with that path; the path when none has it.
std::string repo_name(const std::vector<Repo>& repos, const std::string& path);

// Whether `dir`/.git exists (symbolic links followed; a .git file counts).
bool is_repo_dir(const std::filesystem::path& dir);
// The folder itself first when it is a repository, then its direct child
// repositories sorted by lower-cased name. Never fails.
std::vector<Repo> discover_repos(const std::string& folder);

}  // namespace services::store
