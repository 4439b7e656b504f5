/*
 * Turns pointer events into width changes. begin records the press position and the dragged
 * column's width, move sets that width from the distance travelled, clamped to the column's
 * limits, and end stops the drag and saves both widths. While mode is 0, move and end do nothing,
 * so stray moves and mouse-ups outside a drag are ignored.
 */
#include "components/divider.hpp"

#include <algorithm>

#include "services/model/store.hpp"

namespace corvane::components::divider {

void DividerDrag::begin(std::uint8_t divider, double x) const {
    start.set({x, divider == 1 ? sidebar.peek() : column.peek()});
    mode.set(divider);
}

void DividerDrag::move(double x) const {
    const std::uint8_t m = mode.peek();
    if (m == 0) return;
    const auto [x0, w0] = start.peek();
    const double dx = x - x0;
    const auto follow = [](const ui::Signal<double>& width, double w, double lo, double hi) {
        w = std::min(std::max(w, lo), hi);
        // The width is written only when it changes, so moves that stay clamped at a limit set
        // nothing.
        if (width.peek() != w) width.set(w);
    };
    // For example, with column_right, a width of 300 at the press and the pointer moved 50 to the
    // right, the column becomes 250.
    if (m == 1)
        follow(sidebar, w0 + dx, kSidebarMin, kSidebarMax);
    else
        follow(column, column_right ? w0 - dx : w0 + dx, kColumnMin, kColumnMax);
}

void DividerDrag::end() const {
    if (mode.peek() == 0) return;
    mode.set(0);
    services::store::save_layout({sidebar.peek(), column.peek()});
}

ui::Element DividerDrag::handle(std::uint8_t divider) const {
    return ui::div({ui::cls("divider"),
                    ui::on_mousedown([d = *this, divider](const ui::Event& e) { d.begin(divider, e.client_x); })});
}

ui::Attrs DividerDrag::body() const {
    return {ui::cls(mode.get() != 0 ? "body body-dragging" : "body"),
            ui::on_mousemove([d = *this](const ui::Event& e) { d.move(e.client_x); }),
            ui::on_mouseup([d = *this] { d.end(); }), ui::on_mouseleave([d = *this] { d.end(); })};
}

}  // namespace corvane::components::divider
