#pragma once
// Small helpers the benchmarks share: a clock, shell quoting, files, a shell
// call and a median; and the shell floor of a probe.
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline double now_ms() { return double(g_get_monotonic_time()) / 1000.0; }

inline std::string quote(const std::string& s) {
    gchar* q = g_shell_quote(s.c_str());
    std::string out(q);
    g_free(q);
    return out;
}

inline void write(const std::filesystem::path& p, const std::string& text, bool exec = false) {
    namespace fs = std::filesystem;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline bool sh(const std::string& script) { return std::system(("sh -c " + quote(script)).c_str()) == 0; }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The commands one probe runs for each repository, all repositories in
// parallel, the two forge calls beside the git commands, output discarded.
inline std::string probe_floor_script(const std::vector<std::string>& repos, std::string_view pr_fields) {
    const std::string fields(pr_fields);
    std::string s =
        "probe() { cd \"$1\" || return;"
        " git remote get-url origin >/dev/null 2>&1;"
        " gh pr view --json " +
        fields +
        " >/dev/null 2>&1 &"
        " gh pr list --state open --json " +
        fields +
        " >/dev/null 2>&1 &"
        " git branch --show-current >/dev/null 2>&1;"
        " git status --porcelain >/dev/null 2>&1;"
        " git rev-list --left-right --count '@{u}...HEAD' >/dev/null 2>&1;"
        " git symbolic-ref --short refs/remotes/origin/HEAD >/dev/null 2>&1;"
        " git describe --tags --abbrev=0 origin/main >/dev/null 2>&1;"
        " git log --format=%s v1.0..origin/main >/dev/null 2>&1;"
        " git rev-list --count origin/main..HEAD >/dev/null 2>&1; wait; };\n";
    for (const auto& r : repos) s += "probe " + quote(r) + " &\n";
    return s + "wait\n";
}

}  // namespace bench
