// Discovery of the git repositories of an opened folder: the folder itself and
// its direct children. Looks at the file system only.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"
#include "services/model/store_discovery.hpp"

namespace services::store {

namespace {

bool is_dir_followed(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

bool is_repo_dir(const std::filesystem::path& dir) {
    struct stat st {};
    return ::stat((dir / ".git").c_str(), &st) == 0;
}

std::string repo_name(const std::vector<Repo>& repos, const std::string& path) {
    for (const auto& r : repos)
        if (r.path == path) return r.name;
    return path;
}

Repo Repo::from_path(std::string_view path) {
    Repo r;
    r.path = std::string(path);
    r.name = base::text::display_name(path);
    return r;
}

std::vector<Repo> discover_repos(const std::string& folder) {
    std::vector<Repo> out;
    if (is_repo_dir(folder)) out.push_back(Repo::from_path(folder));

    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    std::vector<Repo> children;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join(folder, name);
        // The path keeps the name's bytes, valid UTF-8 or not: git runs in it. Only the name is for display.
        if (is_dir_followed(path) && is_repo_dir(path)) children.push_back(Repo::from_path(path));
    }
    ::closedir(d);

    std::vector<std::pair<std::string, Repo>> keyed;
    keyed.reserve(children.size());
    for (Repo& r : children) keyed.emplace_back(base::text::lower(r.name), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, r] : keyed) out.push_back(std::move(r));
    return out;
}

}  // namespace services::store
