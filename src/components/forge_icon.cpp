/*
 * Draws a repository's forge mark as inline SVG on a fixed 16-unit view box, inside a span whose
 * tooltip is the forge's label. GitHub gets a fixed path and Azure two stroked circles.
 * Unsupported, None and any unlisted kind fall through to a branch glyph assembled from ring paths
 * and two filled shapes. forge_mark wraps whichever mark in the same frame at the requested pixel
 * size, and ForgeIcon::render only forwards its props to it.
 */
#include "components/forge_icon.hpp"

#include <string>

#include <fmt/format.h>

namespace corvane::components::forge_icon {

using services::forge::Forge;

namespace {

// The published 16-unit mark of the forge.
constexpr const char* kGitHubMark =
    "M8 0C3.58 0 0 3.58 0 8c0 3.54 2.29 6.53 5.47 7.59.4.07.55-.17.55-.38 0-.19-.01-.82-.01-1.49-2.01.37-2.53-.49"
    "-2.69-.94-.09-.23-.48-.94-.82-1.13-.28-.15-.68-.52-.01-.53.63-.01 1.08.58 1.23.82.72 1.21 1.87.87 2.33.66.07"
    "-.52.28-.87.51-1.07-1.78-.2-3.64-.89-3.64-3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2"
    ".82.64-.18 1.32-.27 2-.27.68 0 1.36.09 2 .27 1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.27.82"
    " 2.15 0 3.07-1.87 3.75-3.65 3.95.29.25.54.73.54 1.48 0 1.07-.01 1.93-.01 2.2 0 .21.15.46.55.38A8.013 8.013 0 0 0"
    " 16 8c0-4.42-3.58-8-8-8z";

// A ring as two opposite-turning circles, so the default non-zero fill leaves its hole open.
std::string ring(double cx, double cy, double outer, double inner) {
    // Each circle is two half-circle arcs from its left point across its diameter and back, with
    // sweep 0 for the outer circle and 1 for the inner. For ring(4.25, 3.25, 2.25, 0.75) the outer
    // circle starts at 2 3.25 and moves 4.5 across, and the inner starts at 3.5 3.25 and moves
    // 1.5.
    return fmt::format(
        "M{} {}a{} {} 0 1 0 {} 0a{} {} 0 1 0 {} 0Z"
        "M{} {}a{} {} 0 1 1 {} 0a{} {} 0 1 1 {} 0Z",
        ui::num(cx - outer), ui::num(cy), ui::num(outer), ui::num(outer), ui::num(2 * outer), ui::num(outer),
        ui::num(outer), ui::num(-2 * outer), ui::num(cx - inner), ui::num(cy), ui::num(inner), ui::num(inner),
        ui::num(2 * inner), ui::num(inner), ui::num(inner), ui::num(-2 * inner));
}

// Three rings, the stem between the two left ones, and the band from the
// right ring that turns left (rounded) between y 7 and 8.5 into the stem.
std::string branch_glyph() {
    // The stem x 3.5–5, y 5.5–10.5 runs from the top-left ring's outer bottom (3.25 + 2.25) to the
    // lower ring's outer top (12.75 − 2.25). It is 1.5 wide, the same as each ring's band (2.25 −
    // 0.75).
    return ring(4.25, 3.25, 2.25, 0.75) + ring(11.75, 3.25, 2.25, 0.75) + ring(4.25, 12.75, 2.25, 0.75) +
           "M3.5 5.5H5V10.5H3.5Z" + "M11 5.5H12.5V6.5A2 2 0 0 1 10.5 8.5H5V7H10.5A0.5 0.5 0 0 0 11 6.5Z";
}

}  // namespace

ui::Element forge_mark(const Forge& forge, std::uint32_t size) {
    // The same number is used for width and height, so the square 16-unit view box scales evenly
    // to it.
    const std::string px = std::to_string(size);
    auto frame = [&](const char* classes, ui::Element mark) {
        return ui::span(
            {ui::cls("forge-wrap"), ui::title(forge.label())},
            ui::svg({ui::cls(classes), ui::attr("width", px), ui::attr("height", px), ui::attr("viewBox", "0 0 16 16")},
                    std::move(mark)));
    };
    // Only GitHub and Azure return inside the switch; the other kinds reach the plain glyph below.
    switch (forge.kind) {
        case Forge::Kind::GitHub:
            return frame("forge-icon forge-github",
                         ui::path({ui::attr("d", kGitHubMark), ui::attr("fill", "currentColor")}));
        case Forge::Kind::Azure:
            // The centres are 5.2 apart and each circle is 5.4 wide, so the two outlines overlap
            // slightly.
            return frame("forge-icon forge-azure",
                         ui::fragment({
                             ui::circle({ui::attr("cx", "5.4"), ui::attr("cy", "8"), ui::attr("r", "2.7"),
                                         ui::attr("fill", "none"), ui::attr("stroke", "currentColor"),
                                         ui::attr("stroke-width", "1.5")}),
                             ui::circle({ui::attr("cx", "10.6"), ui::attr("cy", "8"), ui::attr("r", "2.7"),
                                         ui::attr("fill", "none"), ui::attr("stroke", "currentColor"),
                                         ui::attr("stroke-width", "1.5")}),
                         }));
        case Forge::Kind::Unsupported:
        case Forge::Kind::None: break;
    }
    return frame("forge-icon forge-plain", ui::path({ui::attr("d", branch_glyph()), ui::attr("fill", "currentColor")}));
}

ui::Element ForgeIcon::render() { return forge_mark(props().forge, props().size); }

}  // namespace corvane::components::forge_icon
