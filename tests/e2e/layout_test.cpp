// The workspace's columns at their default widths and at every limit of the
// dividers, in both palettes: the column head's buttons are whole and
// clickable, the repository names and the column title keep some width, and a
// tab label that is cut ends in an ellipsis and carries its full text as its
// title; from the default width of the graph column up, the built-in tabs'
// labels are whole. At the default window size (1240 × 820), with the default
// widths and with widths stored in layout.json, a tab's "×" takes room only
// while it shows (the pointer is over its tab). A folder of three
// repositories: one with 12 changed files and an open pull request on its
// branch, one two commits ahead of its origin, one clean. Screenshots of each
// layout go to the artifacts folder.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using e2e::quote;
using nlohmann::json;

namespace {

json pr_json(int number, const std::string& title, const std::string& head) {
    return e2e::open_pr_json(number, title, head, 1);
}

// What is wrong with the page as it is laid out now, one line a fault.
constexpr const char* kCheck = R"js(
var bad = [];
function hit(e) {
  var r = e.getBoundingClientRect();
  var at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!at && (at === e || e.contains(at));
}
var head = document.querySelector('.col-head');
if (!head) return ['no column head'];
var h = head.getBoundingClientRect();
for (var b of head.querySelectorAll(':scope > button')) {
  var r = b.getBoundingClientRect(), name = 'button "' + b.textContent + '"';
  if (!hit(b)) bad.push(name + ': its centre is covered');
  if (r.left < h.left || r.right > h.right + 0.5 || r.top < h.top || r.bottom > h.bottom + 0.5)
    bad.push(name + ' runs out of the head');
  if (b.scrollWidth > b.clientWidth) bad.push(name + ' cuts its text');
}
for (var css of ['.col-title', '.col-sub']) {
  var e = head.querySelector(css);
  if (!e) { bad.push('no ' + css); continue; }
  var w = e.getBoundingClientRect().width;
  if (w < 24) bad.push(css + ' is ' + w + ' px wide');
}
for (var l of document.querySelectorAll('.sidebar-row .sidebar-label')) {
  var w = l.getBoundingClientRect().width;
  if (w < 24) bad.push('sidebar name "' + l.textContent + '" is ' + w + ' px wide');
  else if (!hit(l)) bad.push('sidebar name "' + l.textContent + '" is covered');
}
var list = document.querySelector('.sidebar-list');
if (list.scrollWidth > list.clientWidth) bad.push('the sidebar rows are wider than the sidebar');
for (var t of document.querySelectorAll('.flow-tabs .flow-tab')) {
  var main = t.querySelector('.flow-tab-main');
  var label = main.querySelector('span:not(.flow-tab-dot)') || main;
  var text = label.textContent, s = getComputedStyle(label);
  var ellipsis = s.textOverflow === 'ellipsis' && s.overflowX === 'hidden' && s.whiteSpace === 'nowrap' &&
                 !/flex|grid/.test(s.display);
  var cut = label.scrollWidth > label.clientWidth;
  if (cut && !ellipsis) bad.push('tab "' + text + '" is cut without an ellipsis');
  if (cut && arguments[0]) bad.push('tab "' + text + '" is cut where the column has room for it');
  if (main.getAttribute('title') !== text) bad.push('tab "' + text + '" has the title ' + main.getAttribute('title'));
}
return bad;
)js";

// Each tab as laid out now: its label, whether the label is cut, how wide the
// "×" is and whether it shows.
constexpr const char* kTabs = R"js(
var out = [];
for (var t of document.querySelectorAll('.flow-tabs .flow-tab')) {
  var main = t.querySelector('.flow-tab-main');
  var label = main.querySelector('span:not(.flow-tab-dot)');
  var hide = t.querySelector('.flow-tab-hide');
  var s = getComputedStyle(hide);
  out.push({label: label.textContent,
            cut: label.scrollWidth > label.clientWidth || main.scrollWidth > main.clientWidth,
            label_px: label.getBoundingClientRect().width,
            hide_px: hide.getBoundingClientRect().width,
            hide_shows: s.opacity !== '0' && s.visibility !== 'hidden' && s.display !== 'none',
            hovered: t.matches(':hover')});
}
return out;
)js";

class Layout : public e2e::WindowTest {
protected:
    void arrange() override {
        folder = env.root() / "work";
        origins = env.root() / "origins";
        fs::create_directories(folder);
        fs::create_directories(origins);

        make_repo("billing-gateway");
        const fs::path billing = folder / "billing-gateway";
        support::sh("git checkout -q -b feature-12", billing.string());
        for (int i = 1; i <= 12; ++i) support::write_file(billing / ("part" + std::to_string(i) + ".txt"), "new\n");
        make_repo("design-tokens");
        support::sh("echo a >> README && git commit -qam one && echo b >> README && git commit -qam two",
                    (folder / "design-tokens").string());
        make_repo("docs-site");

        // Every repository lists two open pull requests; only the branch
        // feature-12 has one of its own, which the table's gh cannot tell.
        gh = std::make_unique<support::FakeCli>(env.bin(), std::vector<std::string>{"gh"});
        gh->on_prefix("gh", {"pr", "view"}, "", "no pull requests found for branch \"main\"", 1);
        gh->on_prefix(
            "gh", {"pr", "list"},
            json::array({pr_json(12, "Retry card payments", "feature-12"), pr_json(15, "Second", "feature-15")})
                .dump());
        fs::rename(env.bin() / "gh", env.bin() / "gh-table");
        support::write_file(env.root() / "pr12.json", pr_json(12, "Retry card payments", "feature-12").dump());
        support::write_file(env.bin() / "gh",
                            "#!/bin/sh\nif [ \"$1 $2\" = 'pr view' ] && [ \"$3\" = --json ] && "
                            "[ \"$(git branch --show-current)\" = feature-12 ]; then cat " +
                                quote((env.root() / "pr12.json").string()) + "; exit 0; fi\nexec " +
                                quote((env.bin() / "gh-table").string()) + " \"$@\"\n");
        fs::permissions(env.bin() / "gh", fs::perms::owner_all);
    }

    void make_repo(const std::string& name) { e2e::make_pushed_repo(folder, origins, name); }

    void open_folder() {
        ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
        ASSERT_NO_FATAL_FAILURE(open_recent());
        ASSERT_TRUE(driver->wait_for(".screen .sidebar", 30000)) << driver->last_error();
    }

    // A divider dragged by `by` pixels.
    void drag(int divider, double by) { WindowTest::drag(divider, 0, by); }

    fs::path folder, origins;
    std::unique_ptr<support::FakeCli> gh;

    // Every repository and tab at the defaults and at each pair of the
    // dividers' limits, in one palette.
    void check_every_width(const std::string& palette);

    // The first repository's tabs in `palette`, with layout.json holding `stored`
    // (none: no file, the defaults).
    void open_tabs(const std::string& palette, const json& stored) {
        if (!stored.is_null()) support::write_file(data_file("layout.json"), stored.dump(2));
        ASSERT_NO_FATAL_FAILURE(open_folder());
        ASSERT_TRUE(driver->click(driver->find_all(".sidebar-list .sidebar-row").at(0)));
        ASSERT_TRUE(driver->wait_for(".flow-tabs .flow-tab", 30000)) << driver->last_error();
        ASSERT_EQ(js("return [window.innerWidth, window.innerHeight];"), json({1240, 820}));
        const int middle = stored.is_null() ? 330 : stored["middle"].get<int>();
        ASSERT_EQ(js("return document.querySelector('.graph-col').getBoundingClientRect().width;"), middle);
        if (palette == "dark") click_text(".topbar-right .btn-ghost", "Dark");
        ASSERT_TRUE(wait_js(std::string("document.body.className === '") + (palette == "dark" ? "" : "light") + "'"));
    }

    // Every tab's label is whole; the "×" shows, and takes room, only on the
    // tab under the pointer (when `hovered_whole`, that tab's label is whole too).
    void expect_tabs(const std::string& where, bool hovered_whole) {
        const json tabs = js(kTabs);
        ASSERT_EQ(tabs.size(), 2u) << tabs.dump(1);
        for (const auto& t : tabs) {
            const std::string what = where + ": " + t.dump();
            const bool hovered = t["hovered"].get<bool>();
            if (!hovered || hovered_whole) {
                EXPECT_FALSE(t["cut"].get<bool>()) << what;
            }
            EXPECT_EQ(t["hide_shows"].get<bool>(), hovered) << what;
            if (hovered) {
                EXPECT_GT(t["hide_px"].get<double>(), 0) << what;
            } else {
                EXPECT_EQ(t["hide_px"].get<double>(), 0) << what;
            }
        }
    }

    // Picks each built-in tab (the click leaves the pointer over it), then
    // moves the pointer off the tabs.
    void check_tabs(const std::string& palette, const json& stored, bool hovered_whole) {
        ASSERT_NO_FATAL_FAILURE(open_tabs(palette, stored));
        const std::string layout = stored.is_null() ? std::string("defaults") : std::string("stored");
        for (const std::string pick : {"Commit → PR", "Review → Merge"}) {
            click_text(".flow-tab-main", pick);
            ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", pick));
            screenshot("tabs-" + palette + "-" + layout + "-" + (pick == "Commit → PR" ? "commit" : "review") + ".png");
            expect_tabs(palette + ", " + layout + ", pointer on " + pick, hovered_whole);
        }
        click(".col-title");
        // ...and the "×" has faded out.
        ASSERT_TRUE(
            wait_js("!document.querySelector('.flow-tab:hover') && "
                    "Array.from(document.querySelectorAll('.flow-tab-hide'))"
                    ".every(h => getComputedStyle(h).opacity === '0')"));
        screenshot("tabs-" + palette + "-" + layout + "-away.png");
        expect_tabs(palette + ", " + layout + ", pointer away", hovered_whole);
    }
};

void Layout::check_every_width(const std::string& palette) {
    ASSERT_NO_FATAL_FAILURE(open_folder());
    ASSERT_TRUE(
        wait_js("document.querySelectorAll('.sidebar-row .sidebar-note').length === 3 && "
                "!document.querySelector('.sidebar-clean')",
                30000));
    ASSERT_EQ(text_of(".sidebar-row .sidebar-detail"), "#12 · 1f");
    ASSERT_EQ(text_of(".sidebar-row .sidebar-note"), "ready to merge");

    struct Repo {
        std::string name;
        std::string commit_button;  // the run button on the commit flow's tab
    };
    const std::vector<Repo> repos = {
        {"billing-gateway", "Commit 12 files"}, {"design-tokens", "Push 2 commits & open PR"}, {"docs-site", ""}};
    // The stored defaults, then each pair of the dividers' limits.
    const std::vector<std::pair<int, int>> layouts = {{224, 330}, {150, 220}, {150, 640}, {480, 220}, {480, 640}};
    int sidebar = 224, middle = 330;

    if (palette == "dark") click_text(".topbar-right .btn-ghost", "Dark");
    ASSERT_TRUE(wait_js(std::string("document.body.className === '") + (palette == "dark" ? "" : "light") + "'"));
    for (const auto& [want_sidebar, want_middle] : layouts) {
        drag(0, want_sidebar - sidebar);
        drag(1, want_middle - middle);
        sidebar = want_sidebar;
        middle = want_middle;
        const std::string layout = std::to_string(sidebar) + "x" + std::to_string(middle);
        ASSERT_TRUE(
            wait_js("document.querySelector('.sidebar').getAttribute('style') === 'width: " + std::to_string(sidebar) +
                    "px;' && "
                    "document.querySelector('.graph-col').getAttribute('style') === 'width: " +
                    std::to_string(middle) + "px;'"))
            << layout;

        for (std::size_t i = 0; i < repos.size(); ++i) {
            const auto& repo = repos[i];
            ASSERT_TRUE(driver->click(driver->find_all(".sidebar-list .sidebar-row").at(i)));
            ASSERT_TRUE(wait_text(".col-title", repo.name)) << text_of(".col-title");
            for (const std::string tab : {"Commit → PR", "Review → Merge"}) {
                click_text(".flow-tab-main", tab);
                ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", tab));
                // The texts the head has to make room for.
                std::string run = tab == "Commit → PR" ? repo.commit_button : i == 0 ? "Review #12" : "";
                if (!run.empty()) {
                    EXPECT_TRUE(wait_text(".col-head .btn-primary", run)) << text_of(".col-head .btn-primary");
                }
                // From the default width up, the built-in labels fit whole.
                const json faults = js(kCheck, json::array({middle >= 330}));
                EXPECT_EQ(faults, json::array())
                    << palette << " " << layout << ", " << repo.name << ", " << tab << ": " << faults.dump(1);
                if (layout == "224x330" || (i == 0 && tab == "Commit → PR"))
                    screenshot("layout-" + palette + "-" + layout + "-" + repo.name + "-" +
                               (tab == "Commit → PR" ? "commit" : "review") + ".png");
            }
        }
    }
}

// A graph column stored narrower than the default: room for both labels once
// the invisible "×" gives its width back, though not while it shows.
const json kStored = {{"sidebar", 480}, {"middle", 270}};

}  // namespace

TEST_F(Layout, HeadButtonsNamesAndTabsShowAtEveryDividerWidthLight) { check_every_width("light"); }

TEST_F(Layout, HeadButtonsNamesAndTabsShowAtEveryDividerWidthDark) { check_every_width("dark"); }

TEST_F(Layout, BuiltInTabLabelsAreWholeAtTheDefaultWidthsLight) { check_tabs("light", nullptr, true); }

TEST_F(Layout, BuiltInTabLabelsAreWholeAtTheDefaultWidthsDark) { check_tabs("dark", nullptr, true); }

TEST_F(Layout, BuiltInTabLabelsAreWholeAtStoredWidthsLight) { check_tabs("light", kStored, false); }

TEST_F(Layout, BuiltInTabLabelsAreWholeAtStoredWidthsDark) { check_tabs("dark", kStored, false); }
