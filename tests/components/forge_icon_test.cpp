// The forge mark: one inline SVG per forge kind, sized by its prop, drawn in
// the current colour, with the forge's name as tooltip.
#include <gtest/gtest.h>

#include "components/forge_icon.hpp"
#include "services/clients/git.hpp"
#include "support/support.hpp"
#include "ui/testing.hpp"

using corvane::components::forge_icon::ForgeIcon;
using services::forge::Forge;
using ui::testing::Harness;

// Each forge kind is mounted on its own harness so a selector never finds the previous case's
// mark; the shape column names an element that must appear inside the svg.
TEST(ForgeIcon, EachKindHasItsMarkClassAndTooltip) {
    struct Case {
        Forge forge;
        const char* cls;
        const char* title;
        const char* shape;
    } cases[] = {
        {Forge::github(), "forge-github", "GitHub", "path"},
        {Forge::azure(), "forge-azure", "Azure DevOps", "circle"},
        {Forge::unsupported("git.example.org"), "forge-plain", "unsupported (git.example.org)", "path"},
        {Forge::none(), "forge-plain", "no remote", "path"},
    };
    for (const auto& c : cases) {
        Harness h;
        // The second field is the pixel size, given to both width and height while the viewBox
        // stays 16 by 16.
        h.mount<ForgeIcon>({c.forge, 14});
        auto wrap = h.first("span.forge-wrap");
        ASSERT_TRUE(wrap) << c.cls;
        EXPECT_EQ(wrap.attr("title"), c.title);
        auto svg = h.first("span.forge-wrap svg");
        ASSERT_TRUE(svg);
        EXPECT_TRUE(svg.svg());
        EXPECT_TRUE(svg.has_class("forge-icon")) << c.cls;
        EXPECT_TRUE(svg.has_class(c.cls)) << c.cls;
        EXPECT_EQ(svg.attr("width"), "14");
        EXPECT_EQ(svg.attr("height"), "14");
        EXPECT_EQ(svg.attr("viewBox"), "0 0 16 16");
        // Every shape found must itself be an SVG element, not only the root.
        auto shapes = h.select(std::string("svg ") + c.shape);
        ASSERT_FALSE(shapes.empty()) << c.cls;
        for (auto s : shapes) EXPECT_TRUE(s.svg());
    }
}

// A clone of a clone has a folder as origin, with no host: the tooltip names the folder.
TEST(ForgeIcon, LocalOriginTooltipNamesTheFolder) {
    // IsolatedEnv and TempRepo set up a repository whose work copy is cloned, so the clone's
    // origin is a folder path that detect finds no host in.
    support::IsolatedEnv env;
    support::TempRepo first;
    const auto copy = first.clone_of_work("copy");
    auto remote = support::run_task(services::git::remote_url(copy.string()));
    ASSERT_TRUE(remote);
    Harness h;
    h.mount<ForgeIcon>({services::forge::detect(*remote), 14});
    // The tooltip names first.dir(), the folder the clone came from, and the mark falls back to
    // the plain kind.
    EXPECT_EQ(h.first("span.forge-wrap").attr("title"), "unsupported (" + first.dir() + ")");
    EXPECT_TRUE(h.first("span.forge-wrap svg").has_class("forge-plain"));
}

TEST(ForgeIcon, AzureIsTwoOverlappingRingsAndTheGlyphsFillWithTheTextColour) {
    Harness h;
    h.mount<ForgeIcon>({Forge::azure(), 16});
    EXPECT_EQ(h.first("svg").attr("width"), "16");
    auto rings = h.select("svg circle");
    ASSERT_EQ(rings.size(), 2u);
    // The centres lie 10.6 − 5.4 = 5.2 apart while the two radii add to 5.4, so the rings overlap
    // by 0.2.
    EXPECT_EQ(rings[0].attr("cx"), "5.4");
    EXPECT_EQ(rings[1].attr("cx"), "10.6");
    for (auto r : rings) {
        EXPECT_EQ(r.attr("cy"), "8");
        EXPECT_EQ(r.attr("r"), "2.7");
        EXPECT_EQ(r.attr("fill"), "none");
        EXPECT_EQ(r.attr("stroke"), "currentColor");
        EXPECT_EQ(r.attr("stroke-width"), "1.5");
    }

    // GitHub and the no-remote mark are each one path filled with currentColor, so they take the
    // surrounding text colour.
    for (Forge f : {Forge::github(), Forge::none()}) {
        Harness g;
        g.mount<ForgeIcon>({f, 14});
        auto paths = g.select("svg path");
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0].attr("fill"), "currentColor");
        EXPECT_FALSE(paths[0].attr("d").empty());
    }
    // The branch glyph's rings are centred where the mark says, with open holes.
    Harness g;
    g.mount<ForgeIcon>({Forge::none(), 14});
    const std::string d = g.first("svg path").attr("d");
    // Both subpaths reach x = 4.25 when their start x is added to their arc radius (2 + 2.25 and
    // 3.5 + 0.75), so the small ring lines up inside the large one.
    EXPECT_NE(d.find("M2 3.25a2.25 2.25"), std::string::npos) << d;
    EXPECT_NE(d.find("M3.5 3.25a0.75 0.75"), std::string::npos) << d;
    EXPECT_NE(d.find("M9.5 3.25"), std::string::npos) << d;
    EXPECT_NE(d.find("M2 12.75"), std::string::npos) << d;
}
