// The diff view, headless: raw fallback, file heads (paths, arrow, binary,
// checkboxes and left-out files), the two highlighting sides, syntax
// guessing, escaping, and the two palettes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/diff_view.hpp"
#include "services/clients/diffview.hpp"
#include "ui/testing.hpp"

namespace dv = corvane::components::diff_view;
using ui::testing::Harness;
using ui::testing::Node;

namespace {

// Builds a git file diff from two paths and a hunk body. /dev/null stays bare on the ---/+++
// lines, and other paths get a/ or b/. The git line names the surviving path on both sides, so
// deleting gone.txt gives diff --git a/gone.txt b/gone.txt, while a rename keeps both names.
std::string file_diff(const std::string& old_path, const std::string& new_path, const std::string& body) {
    std::string a = old_path == "/dev/null" ? old_path : "a/" + old_path;
    std::string b = new_path == "/dev/null" ? new_path : "b/" + new_path;
    std::string p = new_path == "/dev/null" ? old_path : new_path;
    return "diff --git a/" + (old_path == "/dev/null" ? p : old_path) + " b/" + p + "\n--- " + a + "\n+++ " + b + "\n" +
           body;
}

// Mounts diff views into the shared harness h; a later mount replaces the view that the helpers
// read.
class View : public ::testing::Test {
protected:
    void mount(dv::DiffViewProps p) { h.mount<dv::DiffView>(std::move(p)); }
    // on_toggle is set only on request, because the view draws file checkboxes only when a handler
    // exists.
    dv::DiffViewProps props(std::string diff, bool with_toggle = false) {
        dv::DiffViewProps p;
        p.diff = std::move(diff);
        if (with_toggle) p.on_toggle = [this](std::string path) { toggled.push_back(std::move(path)); };
        return p;
    }
    // Text of each diff-code element, which holds the line's highlighted HTML, so tests can search
    // its span styles.
    std::vector<std::string> code_html() {
        std::vector<std::string> out;
        for (auto n : h.by_class("diff-code")) out.push_back(n.text());
        return out;
    }

    Harness h;
    std::vector<std::string> toggled;
};

// & is replaced before < and >, so an existing entity is escaped again while the inserted entities
// are not.
TEST(Escape, AmpersandFirstThenAngleBracketsQuotesKept) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a & b", "a &amp; b"},
        {"<b>", "&lt;b&gt;"},
        {"&lt;", "&amp;lt;"},
        {"x<&>y", "x&lt;&amp;&gt;y"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::escape(c.in), c.out) << c.in;
}

TEST_F(View, TextWithoutFilesIsShownRawInALog) {
    // Empty text and text with no file header both fall back to one pre.log holding the text
    // unchanged. Each gets its own harness.
    for (std::string text : {std::string(), std::string("not a diff\n<b>&</b>")}) {
        Harness local;
        local.mount<dv::DiffView>(props(text));
        auto logs = local.select("pre.log");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].text(), text);
        EXPECT_FALSE(local.first(".diff-view"));
    }
}

// Added and deleted files show their one real path, a rename shows old → new, and an unchanged
// path shows once.
TEST_F(View, FileHeadsShowThePathOnceOrTheRenameArrow) {
    std::string diff = file_diff("/dev/null", "src/new.cpp", "@@ -0,0 +1 @@\n+int a;\n") +
                       file_diff("gone.txt", "/dev/null", "@@ -1 +0,0 @@\n-bye\n") +
                       file_diff("old/name.py", "new/name.py", "@@ -1 +1 @@\n-x = 1\n+x = 2\n") +
                       file_diff("same.md", "same.md", "@@ -1 +1 @@\n-a\n+b\n");
    mount(props(diff));
    std::vector<std::string> heads;
    for (auto n : h.by_class("diff-file-path")) heads.push_back(n.text());
    EXPECT_EQ(heads, (std::vector<std::string>{"src/new.cpp", "gone.txt", "old/name.py → new/name.py", "same.md"}));
    EXPECT_EQ(h.select(".diff-file").size(), 4u);
    EXPECT_TRUE(h.select(".diff-file-check").empty());
}

// The binary marker line makes a file entry with a note and no hunks.
TEST_F(View, BinaryFileShowsItsNoteAndNoHunks) {
    std::string diff =
        "diff --git a/logo.png b/logo.png\nindex 1..2 100644\nBinary files a/logo.png and b/logo.png differ\n";
    mount(props(diff));
    auto bin = h.select(".diff-file .diff-binary");
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].text(), "Binary file — nothing to show");
    EXPECT_TRUE(h.select(".diff-hunk").empty());
}

// One hunk with a context line, a removal and an addition. The hunk head keeps the text after the
// second @@, and each line's code drops the marker column.
TEST_F(View, LinesCarryKindMarkerAndHunkHeader) {
    mount(props(file_diff("a.txt", "a.txt", "@@ -1,2 +1,2 @@ intro\n keep\n-old\n+new\n")));
    EXPECT_EQ(h.first(".diff-hunk-head").text(), "@@ -1,2 +1,2 @@ intro");
    auto lines = h.by_class("diff-line");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].has_class("diff-context"));
    EXPECT_TRUE(lines[1].has_class("diff-remove"));
    EXPECT_TRUE(lines[2].has_class("diff-add"));
    std::vector<std::string> markers;
    for (auto m : h.by_class("diff-marker")) markers.push_back(m.text());
    EXPECT_EQ(markers, (std::vector<std::string>{" ", "-", "+"}));
    EXPECT_EQ(code_html(), (std::vector<std::string>{"keep", "old", "new"}));
}

// Excluded paths dim their files whether or not toggling is possible. Checkboxes appear only with
// a handler.
TEST_F(View, ExcludedFilesAndTheirCheckboxes) {
    std::string diff =
        file_diff("a.txt", "a.txt", "@@ -1 +1 @@\n-a\n+b\n") + file_diff("b.txt", "/dev/null", "@@ -1 +0,0 @@\n-b\n");
    {
        Harness local;
        auto p = props(diff);
        p.excluded = {"b.txt"};
        local.mount<dv::DiffView>(p);
        auto files = local.select(".diff-file");
        ASSERT_EQ(files.size(), 2u);
        EXPECT_FALSE(files[0].has_class("diff-file-off"));
        EXPECT_TRUE(files[1].has_class("diff-file-off"));
        EXPECT_TRUE(local.select(".diff-file-check").empty());
    }
    auto p = props(diff, true);
    p.excluded = {"b.txt"};
    mount(p);
    auto boxes = h.select(".diff-file-head input.diff-file-check");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].attr("type"), "checkbox");
    EXPECT_TRUE(boxes[0].checked());
    EXPECT_FALSE(boxes[1].checked());
    // The change reports just the path, for ticking and unticking alike.
    h.change(boxes[1], true);
    h.change(h.select(".diff-file-check")[0], false);
    // The deleted file reports its old path; the new checked value is not passed.
    EXPECT_EQ(toggled, (std::vector<std::string>{"b.txt", "a.txt"}));
}

// Each side is highlighted as its own file. The old side is the removed plus context lines; the
// new side is the added plus context lines.
TEST_F(View, EachSideSeesOnlyItsOwnLinesAndTheContext) {
    // A block comment opened on a removed line: the following removed and
    // context lines are comment, the added lines are code.
    std::string body =
        "@@ -1,4 +1,3 @@\n"
        "-/* old banner\n"
        "-   still comment\n"
        " int shared = 1;\n"
        "+int fresh = 2;\n";
    mount(props(file_diff("x.cpp", "x.cpp", body)));
    auto html = code_html();
    ASSERT_EQ(html.size(), 4u);
    const std::string comment = "#6d9482";  // the dark theme's comment colour
    EXPECT_NE(html[0].find(comment), std::string::npos) << html[0];
    EXPECT_NE(html[1].find(comment), std::string::npos) << html[1];
    EXPECT_NE(html[2].find(comment), std::string::npos) << html[2];
    // The added line has spans but no comment colour, so highlighting ran on it with the new
    // side's state.
    EXPECT_EQ(html[3].find(comment), std::string::npos) << html[3];
    EXPECT_NE(html[3].find("<span style="), std::string::npos) << html[3];
}

TEST_F(View, AddedSideCarriesItsOwnConstructIntoContextOnlyOnThatSide) {
    // The added side opens the comment: context shown is the removed side's
    // reading (code), and the next added line is still comment.
    std::string body =
        "@@ -1,2 +1,3 @@\n"
        "+/* new note\n"
        " int shared = 1;\n"
        "+int more = 2;\n";
    mount(props(file_diff("x.cpp", "x.cpp", body)));
    auto html = code_html();
    ASSERT_EQ(html.size(), 3u);
    const std::string comment = "#6d9482";
    EXPECT_NE(html[0].find(comment), std::string::npos);
    EXPECT_EQ(html[1].find(comment), std::string::npos) << html[1];
    EXPECT_NE(html[2].find(comment), std::string::npos) << html[2];
}

TEST_F(View, EachHunkStartsFromFreshStatesWhileAHunkCarriesItsOwn) {
    // The first hunk ends inside an open comment (as a licence header cut by
    // the context would); what lies between the hunks is unknown, so the
    // second hunk's code is code on both sides.
    std::string body =
        "@@ -1,3 +1,4 @@\n"
        " #include <stdio.h>\n"
        "+#include <stdlib.h>\n"
        " /*\n"
        "  * Copyright the authors\n"
        "@@ -40,3 +41,3 @@ static int wp;\n"
        "-\treturn (0);\n"
        "+\treturn (wp);\n"
        " }\n"
        // Within one hunk a comment spans context, removed and added lines.
        "@@ -60,4 +61,4 @@\n"
        " /* spans\n"
        "-   removed\n"
        "+   added\n"
        "  */ int after;\n";
    // Both palettes must agree on where comments start and end.
    for (bool light : {false, true}) {
        auto p = props(file_diff("w.c", "w.c", body));
        p.light = light;
        mount(std::move(p));
        auto html = code_html();
        ASSERT_EQ(html.size(), 11u);
        // Both themes draw comments in italics, and code never.
        auto comment = [](const std::string& line) { return line.find("font-style:italic") != std::string::npos; };
        EXPECT_TRUE(comment(html[3])) << html[3];
        for (int i : {4, 5, 6}) EXPECT_FALSE(comment(html[i])) << light << " " << i << " " << html[i];
        for (int i : {7, 8, 9, 10}) EXPECT_TRUE(comment(html[i])) << light << " " << i << " " << html[i];
    }
}

TEST_F(View, ACutDiffSaysWhereItWasCutAndListsTheFilesLeftOut) {
    // Files of about 1 100 bytes each: the cap falls inside the 55th.
    std::string full;
    // 70 text files, then one binary file after them.
    for (int f = 0; f < 70; ++f) {
        std::string body = "@@ -1,40 +1,40 @@\n";
        for (int i = 0; i < 40; ++i)
            body += "-old line " + std::to_string(i) + "\n+new line " + std::to_string(i) + "\n";
        full += file_diff("f" + std::to_string(f) + ".txt", "f" + std::to_string(f) + ".txt", body);
    }
    full += "diff --git a/pic.png b/pic.png\nBinary files a/pic.png and b/pic.png differ\n";
    ASSERT_GT(full.size(), 60000u);
    services::diffview::CutNote note;
    // cap records the files it leaves out in note. The extra LeftOut stands for a file whose line
    // counts were never taken, listed after them.
    std::string capped = services::diffview::cap(full, note);
    note.add(services::diffview::LeftOut{"new b/file.txt", {}, {}, false});
    // The note's text is appended to the capped diff, and the view draws the cut note from that
    // one string.
    mount(props(capped + note.text()));

    auto files = h.by_class("diff-file");
    ASSERT_FALSE(files.empty());
    const std::size_t shown = files.size();
    EXPECT_LT(shown, 70u);
    // The last file shown ends with the word of the cut; no other does.
    auto here = h.by_class("diff-cut-here");
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].parent().attr("class"), "diff-file");
    EXPECT_EQ(files.back().children().back().attr("class"), "diff-cut-here");
    EXPECT_EQ(here[0].text(), "The diff was cut here — the rest of this file is not shown.");

    EXPECT_EQ(
        h.first(".diff-cut-head").text(), "Only part of this diff is shown: it was cut at 60 000 of " + [&] {
            std::string n = std::to_string(full.size());
            return n.substr(0, n.size() - 3) + " " + n.substr(n.size() - 3);
        }() + " bytes.");
    // Left-out rows are the text files not drawn (the cut file is drawn in part), plus pic.png and
    // the added entry.
    const std::size_t left = 70 - shown + 2;
    EXPECT_EQ(h.first(".diff-cut-sub").text(), std::to_string(left) + " more files are not shown:");
    auto rows = h.by_class("diff-cut-file");
    ASSERT_EQ(rows.size(), left);
    // Each row gives a line count, then a path. The first row is the file after the one that was
    // cut.
    EXPECT_EQ(rows[0].children()[0].text(), "+40 -40");
    EXPECT_EQ(rows[0].children()[1].text(), "f" + std::to_string(shown) + ".txt");
    EXPECT_EQ(rows[left - 2].children()[0].text(), "binary");
    EXPECT_EQ(rows[left - 2].children()[1].text(), "pic.png");
    EXPECT_EQ(rows[left - 1].children()[0].text(), "");  // a new file whose lines were never counted
    EXPECT_EQ(rows[left - 1].children()[1].text(), "new b/file.txt");
    // Every left-out file is listed, so no further "more" line appears.
    EXPECT_TRUE(h.by_class("diff-cut-more").empty());

    // A whole diff says nothing of a cut.
    mount(props(file_diff("a.txt", "a.txt", "@@ -1 +1 @@\n-a\n+b\n")));
    EXPECT_TRUE(h.by_class("diff-cut").empty());
    EXPECT_TRUE(h.by_class("diff-cut-here").empty());
}

TEST_F(View, MarkupInALineIsShownLiterally) {
    // The first line carries markup and quotes. The second starts with a byte that is not valid
    // UTF-8.
    std::string body = "@@ -0,0 +1,2 @@\n+<script>alert(\"a&b\")</script>\n+\xff<b>&amp;</b>\n";
    mount(props(file_diff("page.txt", "page.txt", body)));
    auto html = code_html();
    ASSERT_EQ(html.size(), 2u);
    EXPECT_EQ(html[0].find("<script"), std::string::npos);
    EXPECT_NE(html[0].find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(html[0].find("a&amp;b"), std::string::npos);
    // A line the highlighter cannot take (not UTF-8) is escaped as a whole.
    EXPECT_EQ(html[1], "\xff&lt;b&gt;&amp;amp;&lt;/b&gt;");
}

// Extension comes first. A shebang or XML declaration decides for an unknown extension, and
// anything else is Plain Text. A path ending in a bare dot falls to Plain Text.
TEST(GuessSyntax, ExtensionThenFirstLineThenPlainText) {
    struct Case {
        const char* path;
        const char* first;
        const char* syntax;
    } cases[] = {
        {"src/main.cpp", "", "C++"},
        {"lib/a.b.py", "", "Python"},
        {"tools/run.zzz", "#!/usr/bin/env python3", "Python"},
        {"bin/deploy", "#!/bin/sh -e", "Bash"},
        {".bashrc", "#!/bin/bash", "Bash"},
        {".gitignore", "build/", "Plain Text"},
        {"notes.zzz", "just words", "Plain Text"},
        {"data.zzz", "<?xml version=\"1.0\"?>", "XML"},
        {"trailing.", "", "Plain Text"},
    };
    for (const auto& c : cases) EXPECT_EQ(dv::guess_syntax(c.path, c.first).name(), c.syntax) << c.path;
}

TEST(Highlight, ThePalettesUseTheirOwnThemes) {
    auto cpp = dv::guess_syntax("a.cpp", "");
    // Two states over the same syntax, one per theme, highlighting the same line.
    dv::HighlightState light(cpp, dv::kLightTheme), dark(cpp, dv::kDarkTheme);
    std::string l = dv::highlight(light, "return 0;");
    std::string d = dv::highlight(dark, "return 0;");
    EXPECT_NE(l.find("#a8325e"), std::string::npos) << l;  // our light control-flow colour
    EXPECT_NE(d.find("#c39bf0"), std::string::npos) << d;  // our dark one
    // Light output sets no background colour.
    EXPECT_EQ(l.find("background"), std::string::npos);
}

TEST(Highlight, NonAsciiTextKeepsItsBytes) {
    auto cpp = dv::guess_syntax("a.cpp", "");
    dv::HighlightState st(cpp, dv::kDarkTheme);
    // Accented letters and emoji must pass through byte for byte, while < inside the string is
    // still escaped.
    std::string html = dv::highlight(st, "auto s = \"héllo 😀 <\"; // ünï");
    EXPECT_NE(html.find("héllo 😀 &lt;"), std::string::npos) << html;
    EXPECT_NE(html.find("// ünï"), std::string::npos) << html;
}

struct HostProps {
    bool operator==(const HostProps&) const = default;
};
// A parent that re-renders on every click, showing the same diff.
struct Host : ui::ComponentOf<HostProps> {
    // Each click bumps tick, which re-renders Host and rebuilds the DiffView props with an
    // identical diff.
    ui::Signal<int> tick{0};
    ui::Element render() override {
        dv::DiffViewProps p;
        p.diff = "diff --git a/a.c b/a.c\n--- a/a.c\n+++ b/a.c\n@@ -1 +1 @@\n-int a;\n+int b;\n";
        return ui::div({},
                       ui::button({ui::cls("bump"), ui::on_click([this] { tick.update([](int& n) { ++n; }); })},
                                  std::to_string(tick.get())),
                       ui::child<dv::DiffView>(p));
    }
};

TEST_F(View, ParentReRenderWithTheSameDiffSendsNoLines) {
    h.mount<Host>();
    // Clears the patches from the first render, so only the click's patches are inspected.
    h.take_patches();
    h.click(h.first("button.bump"));
    std::string all;
    for (auto& p : h.take_patches()) all += p;
    EXPECT_NE(all.find("\"1\""), std::string::npos) << all;
    // The button's new label 1 must be sent, but no entry of the ["h" form, which this test takes
    // as diff line output.
    EXPECT_EQ(all.find("[\"h\""), std::string::npos) << all;
}

}  // namespace
