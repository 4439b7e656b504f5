/*
 * Tests the diff-view parser and capper against diffs that real git prints in throwaway
 * repositories and against hand-written texts. `parse` turns unified diff text into `FileDiff`
 * records carrying old and new paths, a binary flag and hunks of typed lines. `cap` truncates an
 * oversized diff after the plain cut that `services::git::cap` makes and appends a note.
 * `parse_with_cut` and `cut_of` read that note back, so the shown files and the left-out files can
 * be checked against git's own `--numstat` listing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/git.hpp"
#include "support/support.hpp"

namespace dv = services::diffview;
using dv::DiffLine;
using dv::FileDiff;
using dv::Hunk;
using dv::LineKind;

namespace {

// Expected lines hold the text without its leading marker character, so `del("-- x")` stands for
// the diff line "--- x".
DiffLine add(std::string t) { return {std::move(t), LineKind::Added}; }
DiffLine del(std::string t) { return {std::move(t), LineKind::Removed}; }
DiffLine ctx(std::string t) { return {std::move(t), LineKind::Context}; }

// Returns the first file whose `new_path` matches, or nullptr. A deleted file has the new path
// "/dev/null", so the single deletion in a diff is found by that name.
const FileDiff* find(const std::vector<FileDiff>& files, const std::string& new_path) {
    for (auto& f : files)
        if (f.new_path == new_path) return &f;
    return nullptr;
}

// Diffs as git itself prints them for the common kinds of change.
TEST(DiffParse, RealGitDiff) {
    support::IsolatedEnv env;
    support::TempRepo repo;
    // The base commit covers CRLF endings, contents starting with "--" or "++", a space in a name,
    // a deletion, a binary file, a rename and a non-ASCII name.
    repo.write("crlf.txt", "a\r\nb\r\n");
    repo.write("q.sql", "-- old comment\nselect 1;\n");
    repo.write("notes.txt", "keep\n++ plus\n");
    repo.write("sp ace.txt", "x\n");
    repo.write("gone.txt", "bye\n");
    repo.write("bin.dat", std::string("\0\1\2", 3));
    repo.write("ren.txt", "same content\nline two\n");
    repo.write("\xC3\xA9.txt", "3\n");
    repo.commit_all("base");
    repo.write("crlf.txt", "a\r\nB\r\n");
    repo.write("q.sql", "select 1;\n-- new comment\n");
    repo.write("notes.txt", "keep\n++ more\n");
    repo.write("sp ace.txt", "y\n");
    repo.git({"rm", "-q", "gone.txt"});
    repo.write("bin.dat", std::string("\0\3\4", 3));
    repo.git({"mv", "ren.txt", "renamed.txt"});
    repo.write("new.txt", "fresh\n");
    repo.write("\xC3\xA9.txt", "4\n");
    repo.git({"add", "-A"});
    // `--cached` diffs the index that `add -A` just filled, so the deletion, rename and new file
    // all appear.
    std::string text = repo.git({"diff", "--cached", "--unified=3"}).out;
    auto files = dv::parse(text);
    // Nine files: crlf, q.sql, notes, the spaced name, gone, bin, renamed, new and the accented
    // name.
    ASSERT_EQ(files.size(), 9u) << text;

    auto sql = find(files, "q.sql");
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->old_path, "q.sql");
    ASSERT_EQ(sql->hunks.size(), 1u);
    EXPECT_EQ(sql->hunks[0].header, "@@ -1,2 +1,2 @@");
    // The diff line "--- old comment" looks like a file header, but inside a hunk it must parse as
    // a removed line.
    EXPECT_EQ(sql->hunks[0].lines,
              (std::vector<DiffLine>{del("-- old comment"), ctx("select 1;"), add("-- new comment")}));

    auto notes = find(files, "notes.txt");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->old_path, "notes.txt");
    ASSERT_EQ(notes->hunks.size(), 1u);
    // Likewise "+++ more" inside the hunk is an added line, not a new-file header.
    EXPECT_EQ(notes->hunks[0].lines, (std::vector<DiffLine>{ctx("keep"), del("++ plus"), add("++ more")}));

    auto crlf = find(files, "crlf.txt");
    ASSERT_TRUE(crlf);
    // The carriage returns are dropped from the line texts.
    EXPECT_EQ(crlf->hunks.at(0).lines, (std::vector<DiffLine>{ctx("a"), del("b"), add("B")}));

    auto space = find(files, "sp ace.txt");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->old_path, "sp ace.txt");  // git ends these header lines with a tab
    EXPECT_EQ(space->hunks.at(0).lines, (std::vector<DiffLine>{del("x"), add("y")}));

    auto gone = find(files, "/dev/null");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->old_path, "gone.txt");
    // "-1 +0,0" means one old line removed and nothing left.
    EXPECT_EQ(gone->hunks.at(0).header, "@@ -1 +0,0 @@");
    EXPECT_EQ(gone->hunks.at(0).lines, (std::vector<DiffLine>{del("bye")}));

    auto fresh = find(files, "new.txt");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->old_path, "/dev/null");
    EXPECT_EQ(fresh->hunks.at(0).lines, (std::vector<DiffLine>{add("fresh")}));

    auto bin = find(files, "bin.dat");
    ASSERT_TRUE(bin);
    EXPECT_TRUE(bin->binary);
    EXPECT_EQ(bin->old_path, "bin.dat");
    EXPECT_TRUE(bin->hunks.empty());

    auto ren = find(files, "renamed.txt");
    ASSERT_TRUE(ren);
    EXPECT_EQ(ren->old_path, "ren.txt");
    // A pure rename has no hunks; it must still not be taken for a binary file.
    EXPECT_TRUE(ren->hunks.empty());
    EXPECT_FALSE(ren->binary);

    // git quotes names with non-ASCII bytes; the parsed paths are the real names.
    auto accented = find(files, "\xC3\xA9.txt");
    ASSERT_TRUE(accented) << text;
    EXPECT_EQ(accented->old_path, "\xC3\xA9.txt");
    EXPECT_EQ(accented->hunks.at(0).lines, (std::vector<DiffLine>{del("3"), add("4")}));
}

// Renames and copies as git prints them: the paths come from the "rename"
// and "copy" lines, which git quotes like any other name.
TEST(DiffParse, RenameAndCopyLinesNameThePaths) {
    // Each name contains " b/" to defeat splitting the "diff --git a/X b/Y" line. Tabs, quotes and
    // non-ASCII bytes make git quote the name, so the paths can only come out right from the
    // rename or copy lines.
    struct Case {
        const char* what;
        std::string from, to;
        bool copy, edit;
    } cases[] = {
        {"pure rename, \" b/\" in the old path", "x b/y.txt", "sp a/b/z.txt", false, false},
        {"edited rename, \" b/\" in the old path", "x b/y.txt", "sp a/b/z.txt", false, true},
        {"\" b/\" in both paths", "a b/c b/d.txt", "e b/f.txt", false, false},
        {"quoted old path", "t\tab b/x.txt", "plain b/y.txt", false, false},
        {"quoted new path", "plain b/x.txt", "q\"uote b/\xC3\xA9.txt", false, false},
        {"both quoted", "\xC3\xA9 b/x.txt", "t\tab b/y.txt", false, false},
        {"copy", "src b/orig.txt", "dst b/copy.txt", true, true},
        {"copy, quoted", "src b/orig.txt", "\xC3\xA9 b/copy.txt", true, false},
    };
    for (const auto& c : cases) {
        support::IsolatedEnv env;
        support::TempRepo repo;
        std::string body;
        // Twenty lines keep the similarity high enough that one appended line still leaves the
        // pair detected as a rename or copy.
        for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + " of a file long enough to be matched\n";
        repo.write(c.from, body);
        repo.commit_all("base");
        if (c.copy) {
            repo.write(c.to, c.edit ? body + "one more\n" : body);
            // git's `-C` only takes a modified file as a copy source, so the source gets an extra
            // line too.
            repo.write(c.from, body + "the source changed too\n");
        } else {
            // Targets such as "sp a/b/z.txt" need their parent directory before `git mv`.
            std::filesystem::create_directories((repo.path() / c.to).parent_path());
            repo.git({"mv", c.from, c.to});
            if (c.edit) repo.write(c.to, body + "edited\n");
        }
        repo.git({"add", "-A"});
        std::string text = repo.git({"diff", "--cached", c.copy ? "-C" : "-M"}).out;
        // If git printed no rename or copy lines, the checks below would prove nothing, so the
        // test stops here.
        ASSERT_NE(text.find(c.copy ? "\ncopy from " : "\nrename from "), std::string::npos) << c.what << "\n" << text;
        const auto files = dv::parse(text);
        const FileDiff* moved = nullptr;
        // For a copy the source keeps equal paths, so the only file with differing paths is the
        // moved or copied one.
        for (const auto& f : files)
            if (f.old_path != f.new_path) moved = &f;
        ASSERT_TRUE(moved) << c.what << "\n" << text;
        EXPECT_EQ(moved->old_path, c.from) << c.what << "\n" << text;
        EXPECT_EQ(moved->new_path, c.to) << c.what << "\n" << text;
        // Only an edited rename or copy carries hunks; an identical one has none.
        EXPECT_EQ(moved->hunks.empty(), !c.edit) << c.what;
    }
}

// A real diff of many files over the cap: what is shown stops at the cut,
// and the note names every file past it with git's own line counts.
TEST(DiffCap, TheNoteListsEveryFileTheCutLeavesOut) {
    support::IsolatedEnv env;
    support::TempRepo repo;
    auto body = [](int file, const char* word) {
        std::string b;
        for (int i = 0; i < 40; ++i)
            b += "line " + std::to_string(i) + " of file " + std::to_string(file) + word + "\n";
        return b;
    };
    // 300 files of 40 changed lines each make the diff well over the cap.
    for (int f = 0; f < 300; ++f) repo.write("src/f" + std::to_string(f) + ".txt", body(f, ""));
    repo.write("z-img.bin", std::string("\0\1\2", 3));
    // These two names sort after "src/", so they fall past the cut: a binary, and a name that
    // numstat quotes.
    repo.write("zz b/t\tab.txt", "old\n");
    repo.commit_all("base");
    for (int f = 0; f < 300; ++f) repo.write("src/f" + std::to_string(f) + ".txt", body(f, " changed"));
    repo.write("z-img.bin", std::string("\0\3", 2));
    repo.write("zz b/t\tab.txt", "new\nand more\n");
    std::string full = repo.git({"diff", "HEAD", "--unified=3"}).out;
    ASSERT_GT(full.size(), 60000u);

    std::string capped = dv::cap(full);
    const std::string plain = services::git::cap(full);
    // The capped text begins with exactly what the plain cap keeps; the note only follows it.
    ASSERT_EQ(capped.substr(0, plain.size()), plain);
    auto parsed = dv::parse_with_cut(capped);
    ASSERT_TRUE(parsed.cut);
    EXPECT_EQ(dv::cut_of(capped), parsed.cut);
    // The note records 60000 bytes shown out of the full size, with every left-out file listed.
    EXPECT_EQ(parsed.cut->shown, 60000u);
    EXPECT_EQ(parsed.cut->total, full.size());
    EXPECT_EQ(parsed.cut->unlisted, 0u);

    // Shown and left out together are every file once, in diff order.
    std::vector<std::string> want;
    // numstat prints one line per file in diff order: added, tab, removed, tab, path.
    for (auto& line : base::text::lines(repo.git({"diff", "HEAD", "--numstat"}).out))
        if (!line.empty()) want.push_back(line);
    // 302 is the 300 source files plus the binary and the tab-named file.
    ASSERT_EQ(want.size(), 302u);
    const auto& shown = parsed.files;
    const auto& left = parsed.cut->files;
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(shown.size() + left.size(), want.size());
    // The cut falls inside a file: it is shown, cut short, and not listed.
    EXPECT_TRUE(parsed.cut->last_partial);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto& f = left[i];
        std::string numstat = want[shown.size() + i];
        std::string counts =
            f.binary ? "-\t-\t" : fmt::format("{}\t{}\t", f.added.value_or(999), f.removed.value_or(999));
        EXPECT_EQ(numstat.substr(0, counts.size()), counts) << numstat;
        // numstat quotes the tab-named path, so it is unquoted before comparing with the parsed
        // path.
        std::string path = services::git::unquote_path(numstat.substr(counts.size()));
        EXPECT_EQ(f.path, path);
    }
    EXPECT_EQ(left.back().path, "zz b/t\tab.txt");
    // "new\nand more\n" replaces one line, so git counts 2 added.
    EXPECT_EQ(left.back().added, 2u);
    // The binary file sorts just before the tab-named one, so it is second to last.
    EXPECT_TRUE(left[left.size() - 2].binary) << left[left.size() - 2].path;

    // A text under the cap is left as it is; only the list's limit counts the rest.
    EXPECT_EQ(dv::cap("diff --git a/x b/x\n"), "diff --git a/x b/x\n");
    // A small diff carries no note, so `cut_of` finds nothing.
    EXPECT_FALSE(dv::cut_of(repo.git({"diff", "HEAD", "--", "z-img.bin"}).out));
    dv::CutNote many;
    // `kListLimit + 7` entries: the note lists the first `kListLimit` and counts the other 7 as
    // unlisted.
    for (std::size_t i = 0; i < dv::kListLimit + 7; ++i) many.add(dv::LeftOut{"n" + std::to_string(i), {}, {}, false});
    // Appending the note text to a plainly capped diff yields something `cut_of` reads like a real
    // capped text.
    auto listed = dv::cut_of(plain + many.text());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->files.size(), dv::kListLimit);
    EXPECT_EQ(listed->unlisted, 7u);
    EXPECT_FALSE(listed->last_partial);
}

// The cut exactly between two files: nothing is cut short.
TEST(DiffCap, ACutBetweenFilesCutsNoFileShort) {
    std::string first = "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+";
    // The y's fill the first file to exactly 60000 bytes, its final newline included, so the cut
    // lands on the second file's "diff --git" line.
    first += std::string(60000 - first.size() - 1, 'y') + "\n";
    ASSERT_EQ(first.size(), 60000u);
    std::string second = "diff --git a/b b/b\n--- a/b\n+++ b/b\n@@ -1,2 +1 @@\n-p\n-q\n+r\n";
    auto parsed = dv::parse_with_cut(dv::cap(first + second));
    ASSERT_EQ(parsed.files.size(), 1u);
    ASSERT_TRUE(parsed.cut);
    EXPECT_FALSE(parsed.cut->last_partial);
    // The second file is listed whole, with 1 line added and 2 removed.
    EXPECT_EQ(parsed.cut->files, (std::vector<dv::LeftOut>{{"b", 1u, 2u, false}}));
}

TEST(DiffParse, HunkCountsDecideWhereAHunkEnds) {
    // A patch mail: removed "-- " lines inside the hunk, the signature after it.
    std::string text =
        "diff --git a/s.sql b/s.sql\n"
        "--- a/s.sql\n"
        "+++ b/s.sql\n"
        "@@ -1,3 +1,2 @@ CREATE\n"
        "--- first\n"
        "+++ second\n"
        "--- third\n"
        " keep\n"
        "\\ No newline at end of file\n"
        "-- \n"
        "2.39.5\n";
    auto files = dv::parse(text);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].old_path, "s.sql");
    EXPECT_EQ(files[0].new_path, "s.sql");
    ASSERT_EQ(files[0].hunks.size(), 1u);
    // The header keeps the function context after the second "@@".
    EXPECT_EQ(files[0].hunks[0].header, "@@ -1,3 +1,2 @@ CREATE");
    EXPECT_EQ(files[0].hunks[0].lines,
              (std::vector<DiffLine>{del("-- first"), add("++ second"), del("-- third"), ctx("keep")}));
}

TEST(DiffParse, HandMadeEdges) {
    EXPECT_TRUE(dv::parse("").empty());
    // No "diff --git" line: nothing.
    EXPECT_TRUE(dv::parse("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n").empty());

    // Lines before the first "diff --git" are dropped, so "-lost" belongs to no file.
    std::string text =
        "junk before\n"
        "@@ -1 +1 @@\n"
        "-lost\n"
        "diff --git a/one b/one\n"
        "@@ -1,2 +1,2 @@\n"
        "+\n"
        "\n"
        "-x\n"
        " y\n"
        "@@ -10 +10 @@\n"
        " z\n"
        "diff --git a/two b/two\n"
        "Binary files a/two and b/two differ\n"
        "diff --git \"a/odd\\tname\" \"b/odd\\tname\"\n"
        "diff --git weird\n"
        "@@ not counted @@\n"
        "+a\n"
        "--- b\n"
        "+c";
    auto files = dv::parse(text);
    // Four files: one, two, the quoted name and weird.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].old_path, "one");
    ASSERT_EQ(files[0].hunks.size(), 2u);
    EXPECT_EQ(files[0].hunks[0].lines, (std::vector<DiffLine>{add(""), del("x"), ctx("y")}));
    EXPECT_EQ(files[0].hunks[1].lines, (std::vector<DiffLine>{ctx("z")}));
    EXPECT_TRUE(files[1].binary);
    EXPECT_EQ(files[2].old_path, "odd\tname");
    EXPECT_EQ(files[2].new_path, "odd\tname");
    EXPECT_EQ(files[3].old_path, "weird");
    EXPECT_EQ(files[3].new_path, "weird");
    // Without readable counts every marked line belongs to the hunk.
    EXPECT_EQ(files[3].hunks.at(0).lines, (std::vector<DiffLine>{add("a"), del("-- b"), add("c")}));
}

// `strip_ab_prefix` drops a leading "a/" or "b/", cuts at a tab and anything after it, and
// unquotes escaped bytes. "/dev/null" and other prefixes such as "c/" stay unchanged.
TEST(DiffParse, StripAbPrefix) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a/src/x.cpp", "src/x.cpp"},    {"b/sp ace.txt\t", "sp ace.txt"},
        {"/dev/null", "/dev/null"},      {"c/keep", "c/keep"},
        {"a/x\t2024-01-01 10:00", "x"},  {"\"b/\\303\\251.txt\"", "\xC3\xA9.txt"},
        {"\"a/\\377\"", "\xEF\xBF\xBD"},  // bytes that are not UTF-8 are shown replaced
    };
    for (auto& [in, want] : cases) EXPECT_EQ(dv::strip_ab_prefix(in), want) << in;
}

}  // namespace
