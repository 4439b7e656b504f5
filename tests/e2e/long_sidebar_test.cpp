// A folder of 200 repositories in the real program: the document holds the
// sidebar rows in sight (and a screenful either side), the list keeps the
// whole folder's height, the last repository can be scrolled to and picked,
// and what the user looks at stays put while the rows above it change as
// their probes come in. Every tenth name is long. The forge is a `gh` that
// can be held from answering, so that no probe is in before the test has
// scrolled. Screenshots go to the artifacts folder.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using e2e::quote;
using nlohmann::json;

namespace {

constexpr int kRepos = 200;

std::string name_of(int i) {
    return i % 10 == 3 ? fmt::format("repo-{:03}-with-a-name-far-too-long-for-the-column", i)
                       : fmt::format("repo-{:03}", i);
}

// The list's rows in the document, and the first row in sight with its offset from the list's top.
constexpr const char* kInSight = R"js(
var l = document.querySelector('.sidebar-list');
var rows = l.querySelectorAll('.sidebar-row');
var top = l.getBoundingClientRect().top, first = null;
for (var r of rows) {
  var b = r.getBoundingClientRect();
  if (b.bottom > top) { first = {title: r.title, at: b.top - top}; break; }
}
return {rows: rows.length, first: first, scroll: l.scrollTop, height: l.scrollHeight, view: l.clientHeight};
)js";

class LongSidebar : public e2e::WindowTest {
protected:
    LongSidebar() : WindowTest(60000) {}

    void arrange() override {
        folder = env.root() / "work";
        fs::create_directories(folder);
        const fs::path origins = env.root() / "origins";
        fs::create_directories(origins);
        e2e::make_pushed_repo(folder, origins, name_of(0));
        // Copies of the first: their origin is only read through the copied remote refs.
        std::string copies;
        for (int i = 1; i < kRepos; ++i)
            copies += "cp -a " + quote(name_of(0)) + " " + quote(name_of(i)) + " && ";
        support::sh(copies + "true", folder.string());
        support::write_file(env.bin() / "gh",
                            "#!/bin/sh\nwhile [ -e " + quote(hold().string()) + " ]; do sleep 0.05; done\ncase \"$*\" in\n  *'pr list'*) echo '[]' ;;\n"
                            "  *'pr view'*) echo 'no pull requests found' >&2; exit 1 ;;\nesac\n");
        fs::permissions(env.bin() / "gh", fs::perms::owner_all);
    }

    void open_folder() {
        ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
        ASSERT_NO_FATAL_FAILURE(open_recent());
        ASSERT_TRUE(driver->wait_for(".sidebar-list .sidebar-row", 30000)) << driver->last_error();
    }
    fs::path hold() const { return env.root() / "gh-hold"; }
    json in_sight() { return js(kInSight); }
    // A refresh's children run below the window: on a busy machine 200 take a while.
    bool refreshed() {
        return wait_js(
            "!document.querySelector('.sidebar-actions .spinning') && !document.querySelector('.sidebar-clean')",
            180000);
    }

    fs::path folder;
};

}  // namespace

TEST_F(LongSidebar, TheLastRepositoryCanBeScrolledToAndPicked) {
    open_folder();
    ASSERT_TRUE(refreshed());
    json s = in_sight();
    EXPECT_LT(s["rows"].get<int>(), 150) << s.dump();
    // The list is as tall as the whole folder: two-line rows are over 30 px each.
    EXPECT_GT(s["height"].get<double>(), 30.0 * kRepos) << s.dump();

    const std::string last = (folder / name_of(kRepos - 1)).string();
    const std::string last_row = ".sidebar-row[title=" + json(last).dump() + "]";
    // Scrolled to the end until the last row is whole in sight: the rows measured on the way set the height.
    ASSERT_TRUE(support::wait_until(
        [&] {
            js("var l = document.querySelector('.sidebar-list'); l.scrollTop = l.scrollHeight;");
            return js("var l = document.querySelector('.sidebar-list').getBoundingClientRect();"
                      "var r = document.querySelector(arguments[0]);"
                      "if (!r) return false; var b = r.getBoundingClientRect();"
                      "return b.top >= l.top && b.bottom <= l.bottom + 1;",
                      json::array({last_row}))
                .get<bool>();
        },
        20000))
        << in_sight().dump();
    EXPECT_EQ(js("var r = document.querySelectorAll('.sidebar-list .sidebar-row'); return r[r.length - 1].title;")
                  .get<std::string>(),
              last)
        << "the rows in the document run to the last one";
    screenshot("long-sidebar-end.png");

    click(last_row);
    ASSERT_TRUE(wait_text(".sidebar-row-on .sidebar-label", name_of(kRepos - 1)));
    ASSERT_TRUE(wait_text(".col-title", name_of(kRepos - 1))) << text_of(".col-title");
    EXPECT_LT(in_sight()["rows"].get<int>(), 150);

    // And back at the top, the first rows are there again.
    js("document.querySelector('.sidebar-list').scrollTop = 0;");
    ASSERT_TRUE(wait_text(".sidebar-list .sidebar-row:nth-child(1) .sidebar-label", name_of(0)));
    screenshot("long-sidebar-top.png");
}

TEST_F(LongSidebar, RowsInSightStayPutWhileTheRowsAboveThemChange) {
    support::write_file(hold(), "");
    open_folder();
    // Into the middle before any probe is in: the rows above grow from one
    // line to two as their probes come in, out of sight.
    ASSERT_TRUE(wait_js("document.querySelector('.sidebar-clean') !== null"));
    js("var l = document.querySelector('.sidebar-list'); l.scrollTop = l.scrollHeight / 2;");
    // Then a third of a row into the first one in sight: a row edge right at
    // the top would make "the first row in sight" hang on a fraction of a pixel.
    ASSERT_TRUE(wait_js("(function(){var l = document.querySelector('.sidebar-list'), b = l.getBoundingClientRect();"
                        "for (var r of l.querySelectorAll('.sidebar-row')) { var c = r.getBoundingClientRect();"
                        "  if (c.bottom > b.top && c.top < b.bottom) return true; } return false; })()"));
    js("var l = document.querySelector('.sidebar-list'), top = l.getBoundingClientRect().top;"
       "for (var r of l.querySelectorAll('.sidebar-row')) { var b = r.getBoundingClientRect();"
       "  if (b.bottom > top) { l.scrollTop += b.top - top + b.height / 3; break; } }");
    json before;
    ASSERT_TRUE(support::wait_until(
        [&] {
            // Once the page has put the middle's rows in and they hold still for a moment.
            json a = in_sight();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            before = in_sight();
            return !before["first"].is_null() && a["first"] == before["first"];
        },
        20000))
        << before.dump();
    ASSERT_TRUE(js("return !!document.querySelector('.sidebar-clean');").get<bool>()) << "a probe came in";
    const std::string title = before["first"]["title"].get<std::string>();
    fs::remove(hold());
    ASSERT_TRUE(refreshed());
    json after = in_sight();
    ASSERT_FALSE(after["first"].is_null()) << after.dump();
    EXPECT_EQ(after["first"]["title"], title) << before.dump() << "\n" << after.dump();
    EXPECT_NEAR(after["first"]["at"].get<double>(), before["first"]["at"].get<double>(), 1.0)
        << before.dump() << "\n" << after.dump();
    EXPECT_NE(after["height"], before["height"]) << "the rows above did not change";
    screenshot("long-sidebar-middle.png");
}
