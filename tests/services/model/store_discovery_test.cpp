/*
 * Tests for repository discovery. Repo::from_path derives a display name from a path, and
 * is_repo_dir decides what counts as a repository. discover_repos lists the given folder itself
 * when it is a repository, followed by its direct children that are repositories. The children are
 * sorted by lower-cased name, with ties kept in directory listing order.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include "services/model/store_discovery.hpp"
#include "support/support.hpp"

using namespace services::store;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

// A bare .git directory is enough for a folder to count as a repository.
void make_repo(const fs::path& p) { fs::create_directories(p / ".git"); }

V names(const std::vector<Repo>& repos) {
    V out;
    for (const Repo& r : repos) out.push_back(r.name);
    return out;
}

}  // namespace

TEST(RepoFromPath, NameIsTheLastComponent) {
    // The name is the last component once trailing separators and "." are dropped. ".." is not
    // resolved, and a root or empty path is its own name. A byte that is not UTF-8 is replaced in
    // the name, while path always keeps the input unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b", "b"},
        {"/a/b/", "b"},
        {"/a/b//", "b"},
        {"/a/b/.", "b"},
        {"rel", "rel"},
        {"/", "/"},
        {"", ""},
        {"/a/..", "/a/.."},
        {"..", ".."},
        {".", "."},
        {"./x", "x"},
        {"/a/\xff", "\xEF\xBF\xBD"},
        {"/srv/Proj é", "Proj é"},
    };
    for (const auto& [path, name] : cases) {
        Repo r = Repo::from_path(path);
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.name, name) << path;
    }
}

// Hidden children count, but the repository two levels down, the plain folder and the file do not.
TEST(Discover, OwnRepoFirstThenChildrenByLowerCasedName) {
    support::TempDir d;
    make_repo(d.path());
    make_repo(d.path() / "beta");
    make_repo(d.path() / "Alpha");
    make_repo(d.path() / ".hidden");
    make_repo(d.path() / "Émile");
    make_repo(d.path() / "éclair");
    make_repo(d.path() / "zeta");
    make_repo(d.path() / "plain" / "nested");  // two levels down: not found
    fs::create_directories(d.path() / "not_a_repo");
    support::write_file(d.path() / "file.txt", "x");
    std::vector<Repo> repos = discover_repos(d.str());
    ASSERT_FALSE(repos.empty());
    EXPECT_EQ(repos[0].path, d.str());
    // The folder's own entry is named after its last component.
    EXPECT_EQ(repos[0].name, d.path().filename().string());
    // "éclair" sorts before "Émile" only when both are lower-cased beyond ASCII.
    EXPECT_EQ(names(repos), (V{d.path().filename().string(), ".hidden", "Alpha", "beta", "zeta", "éclair", "Émile"}));
    EXPECT_EQ(repos[2].path, d.str() + "/Alpha");
}

TEST(Discover, WhatCountsAsARepository) {
    support::TempDir d;
    // A .git file, as a worktree has, counts as a repository, while a .git symlink to nothing does
    // not. A child that is a symlink to a repository counts, with the link as its path.
    support::write_file(d.path() / "worktree" / ".git", "gitdir: /elsewhere\n");
    fs::create_directories(d.path() / "dangling");
    fs::create_symlink(d.path() / "nowhere", d.path() / "dangling" / ".git");
    support::TempDir other;
    make_repo(other.path() / "real");
    fs::create_directory_symlink(other.path() / "real", d.path() / "linked");
    support::write_file(d.path() / "plainfile", "");
    std::vector<Repo> repos = discover_repos(d.str());
    EXPECT_EQ(names(repos), (V{"linked", "worktree"}));
    EXPECT_EQ(repos[0].path, d.str() + "/linked");
    EXPECT_TRUE(is_repo_dir(d.path() / "worktree"));
    EXPECT_FALSE(is_repo_dir(d.path() / "dangling"));
}

TEST(Discover, EmptyAndUnlistableFolders) {
    support::TempDir d;
    fs::create_directories(d.path() / "x" / "y");
    EXPECT_TRUE(discover_repos(d.str()).empty());
    // A missing folder gives an empty list instead of an error.
    EXPECT_TRUE(discover_repos((d.path() / "missing").string()).empty());
    // A repository that is a file-less entry list still yields its own entry.
    support::write_file(d.path() / "solo" / ".git", "");
    EXPECT_EQ(names(discover_repos((d.path() / "solo").string())), V{"solo"});
}

// The own entry keeps the caller's path as given, trailing slash included, while its name drops
// the slash; child paths are joined with a single slash.
TEST(Discover, TrailingSeparatorIsKept) {
    support::TempDir d;
    make_repo(d.path());
    make_repo(d.path() / "child");
    std::vector<Repo> repos = discover_repos(d.str() + "/");
    ASSERT_EQ(repos.size(), 2u);
    EXPECT_EQ(repos[0].path, d.str() + "/");
    EXPECT_EQ(repos[0].name, d.path().filename().string());
    EXPECT_EQ(repos[1].path, d.str() + "/child");
}

// All four names lower-case to the same string, so the expected order is readdir's order, skipping
// dot entries.
TEST(Discover, EqualLowerCasedNamesKeepTheListingOrder) {
    support::TempDir d;
    for (auto n : {"abc", "ABC", "Abc", "aBC"}) make_repo(d.path() / n);
    V listed;
    DIR* dir = opendir(d.path().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') listed.push_back(e->d_name);
    closedir(dir);
    EXPECT_EQ(names(discover_repos(d.str())), listed);
}

// Paths keep the raw bytes so each one still names a real folder; only the names replace invalid
// bytes.
TEST(Discover, PathsKeepBytesThatAreNotUtf8) {
    support::TempDir d;
    fs::path top = d.path() / "caf\xe9";
    make_repo(top);
    make_repo(top / "r\xfe");
    make_repo(top / "ok");
    std::vector<Repo> repos = discover_repos(top.string());
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[0].path, top.string());
    EXPECT_EQ(repos[0].name, "caf\xEF\xBF\xBD");
    EXPECT_EQ(names(repos), (V{"caf\xEF\xBF\xBD", "ok", "r\xEF\xBF\xBD"}));
    EXPECT_EQ(repos[2].path, (top / "r\xfe").string());
    for (const Repo& r : repos) EXPECT_TRUE(is_repo_dir(r.path)) << r.name << ": the path names the folder";
}
