// The flow tabs at the default window size (1240 × 820), in both palettes:
// with the default widths and with widths stored in layout.json, each
// built-in tab shows its whole label, and a tab's "×" takes room only while
// it shows (the pointer is over its tab). Screenshots go to the artifacts
// folder.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

class Tabs : public e2e::WindowTest {
protected:
    void arrange() override {
        folder = env.root() / "work";
        origins = env.root() / "origins";
        fs::create_directories(folder);
        fs::create_directories(origins);
        e2e::make_pushed_repo(folder, origins, "billing-gateway");
        gh = std::make_unique<support::FakeCli>(env.bin(), std::vector<std::string>{"gh"});
        gh->on_prefix("gh", {"pr", "view"}, "", "no pull requests found for branch \"main\"", 1);
        gh->on_prefix("gh", {"pr", "list"}, "[]");
    }

    // The repository's tabs in `palette`, with layout.json holding `stored`
    // (none: no file, the defaults).
    void open(const std::string& palette, const json& stored) {
        if (!stored.is_null()) support::write_file(data_file("layout.json"), stored.dump(2));
        ASSERT_NO_FATAL_FAILURE(launch_with_recent(folder));
        ASSERT_NO_FATAL_FAILURE(open_recent());
        ASSERT_TRUE(driver->wait_for(".sidebar-list .sidebar-row", 30000)) << driver->last_error();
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
    void check(const std::string& palette, const json& stored, bool hovered_whole) {
        ASSERT_NO_FATAL_FAILURE(open(palette, stored));
        const std::string layout = stored.is_null() ? std::string("defaults") : std::string("stored");
        for (const std::string pick : {"Commit → PR", "Review → Merge"}) {
            click_text(".flow-tab-main", pick);
            ASSERT_TRUE(wait_text(".flow-tab-on .flow-tab-main", pick));
            screenshot("tabs-" + palette + "-" + layout + "-" + (pick == "Commit → PR" ? "commit" : "review") +
                       ".png");
            expect_tabs(palette + ", " + layout + ", pointer on " + pick, hovered_whole);
        }
        click(".col-title");
        // ...and the "×" has faded out.
        ASSERT_TRUE(wait_js("!document.querySelector('.flow-tab:hover') && "
                            "Array.from(document.querySelectorAll('.flow-tab-hide'))"
                            ".every(h => getComputedStyle(h).opacity === '0')"));
        screenshot("tabs-" + palette + "-" + layout + "-away.png");
        expect_tabs(palette + ", " + layout + ", pointer away", hovered_whole);
    }

    fs::path folder, origins;
    std::unique_ptr<support::FakeCli> gh;
};

// A graph column stored narrower than the default: room for both labels once
// the invisible "×" gives its width back, though not while it shows.
const json kStored = {{"sidebar", 480}, {"middle", 270}};

}  // namespace

TEST_F(Tabs, BuiltInLabelsAreWholeAtTheDefaultWidthsLight) { check("light", nullptr, true); }

TEST_F(Tabs, BuiltInLabelsAreWholeAtTheDefaultWidthsDark) { check("dark", nullptr, true); }

TEST_F(Tabs, BuiltInLabelsAreWholeAtStoredWidthsLight) { check("light", kStored, false); }

TEST_F(Tabs, BuiltInLabelsAreWholeAtStoredWidthsDark) { check("dark", kStored, false); }
