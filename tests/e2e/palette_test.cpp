// Native form controls follow the palette: in the dark palette an unticked
// check box of the flow editor ("Runs after") is drawn dark, not as a bright
// white square; in the light palette it stays light. Read from the computed
// style and from the pixels of a screenshot of the real window.
// Runs under `xvfb-run -a dbus-run-session --`; skipped without a display.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "support/support.hpp"
#include "support/webdriver.hpp"

using nlohmann::json;

namespace {

// The mean brightness (0-255) of the pixels inside a rectangle of a PNG,
// a border's width in from its edges.
double mean_brightness(const std::string& png, const json& rect) {
    GError* error = nullptr;
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pix) {
        ADD_FAILURE() << png << ": " << (error ? error->message : "unreadable");
        if (error) g_error_free(error);
        return -1;
    }
    const int n = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_get_pixels(pix);
    const int x0 = rect["x"].get<int>() + 3, y0 = rect["y"].get<int>() + 3;
    const int x1 = rect["x"].get<int>() + rect["w"].get<int>() - 3,
              y1 = rect["y"].get<int>() + rect["h"].get<int>() - 3;
    double sum = 0;
    int count = 0;
    for (int y = y0; y < y1 && y < gdk_pixbuf_get_height(pix); ++y)
        for (int x = x0; x < x1 && x < gdk_pixbuf_get_width(pix); ++x) {
            const guchar* p = px + y * stride + x * n;
            sum += (p[0] + p[1] + p[2]) / 3.0;
            ++count;
        }
    g_object_unref(pix);
    EXPECT_GT(count, 0) << rect.dump();
    return count ? sum / count : -1;
}

class Palette : public e2e::WindowTest {
protected:
    // The flow editor on the commit flow's "Open pull request" step, whose
    // "Runs after" list has unticked boxes that can be ticked.
    void open_step_editor(const std::string& palette) {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_TRUE(driver->wait_for(".welcome", 30000)) << driver->last_error();
        const bool light = js("return document.body.className === 'light';").get<bool>();
        if (light != (palette == "light")) click(".welcome-actions .btn-ghost");
        ASSERT_TRUE(wait_js(std::string("document.body.className === '") + (palette == "light" ? "light" : "") + "'"));
        ASSERT_NO_FATAL_FAILURE(click_text(".welcome-actions .btn", "Setup"));
        ASSERT_TRUE(driver->wait_for("g.dag-node rect", 10000));
        auto titles =
            js("return Array.from(document.querySelectorAll('g.dag-node .dag-title')).map(e => e.textContent);")
                .get<std::vector<std::string>>();
        auto rects = driver->find_all("g.dag-node rect");
        for (std::size_t i = 0; i < titles.size() && i < rects.size(); ++i)
            if (titles[i] == "Open pull request") {
                ASSERT_TRUE(driver->click(rects[i])) << driver->last_error();
            }
        ASSERT_TRUE(
            wait_js("document.querySelector('.editor-head span') && "
                    "document.querySelector('.editor-head span').textContent === 'open_pr'"));
    }

    // The first unticked box of "Runs after" that can be ticked: where it is
    // and the colour scheme it is drawn in.
    json unticked_box() {
        return js(R"js(
for (var b of document.querySelectorAll('.items label.item input[type=checkbox]')) {
  if (b.checked || b.disabled) continue;
  b.scrollIntoView({block: 'center'});
  var r = b.getBoundingClientRect();
  return {x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height),
          scheme: getComputedStyle(b).colorScheme};
}
return null;
)js");
    }

    void check(const std::string& palette) {
        ASSERT_NO_FATAL_FAILURE(open_step_editor(palette));
        const json box = unticked_box();
        ASSERT_TRUE(box.is_object()) << "no unticked box under \"Runs after\"";
        EXPECT_EQ(box["scheme"], palette) << box.dump();
        ASSERT_GE(box["w"].get<int>(), 10) << box.dump();
        const std::string png = (e2e::artifacts_dir() / ("palette-" + palette + "-runs-after.png")).string();
        screenshot("palette-" + palette + "-runs-after.png");
        const double bright = mean_brightness(png, box);
        if (palette == "dark")
            EXPECT_LT(bright, 128) << "the unticked box is drawn light in the dark palette: " << box.dump();
        else
            EXPECT_GT(bright, 160) << "the unticked box is drawn dark in the light palette: " << box.dump();
    }
};

}  // namespace

TEST_F(Palette, UntickedBoxIsDarkInTheDarkPalette) { check("dark"); }

TEST_F(Palette, UntickedBoxIsLightInTheLightPalette) { check("light"); }
