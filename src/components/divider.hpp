#pragma once
// The two dividers of a screen: the sidebar's (1) and the one beside the
// middle column (2). A drag follows the pointer within each column's limits
// and saves both widths once, when it ends. The widths and the drag are the
// screen's own cells; this only says how they move.
#include <cstdint>
#include <utility>

#include "ui/ui.hpp"

namespace corvane::components::divider {

inline constexpr double kSidebarMin = 150, kSidebarMax = 480;
inline constexpr double kColumnMin = 220, kColumnMax = 640;

struct DividerDrag {
    ui::Signal<double> sidebar;                   // left of divider 1
    ui::Signal<double> column;                    // beside divider 2
    bool column_right = false;                    // the column lies right of its divider: moving right narrows it
    ui::Signal<std::uint8_t> mode;                // 0 none, else the dragged divider
    ui::Signal<std::pair<double, double>> start;  // (pointer x, width) at the press

    // Mouse-down on divider 1 or 2 at pointer x.
    void begin(std::uint8_t divider, double x) const;
    // Mouse-move over the body: the dragged column follows the pointer.
    void move(double x) const;
    // Mouse-up or leaving the body: the drag ends and the widths are saved.
    void end() const;

    // The divider in the page.
    ui::Element handle(std::uint8_t divider) const;
    // The body's class and pointer handlers (the pointer may leave a divider while dragging).
    ui::Attrs body() const;
};

}  // namespace corvane::components::divider
