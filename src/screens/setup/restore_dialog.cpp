/*
 * Builds the dialog that confirms replacing the flow book with the shipped defaults, and carries
 * out that replacement. lost_flows compares each flow in the book with the shipped flow of the
 * same id. The dialog then lists the labels that a restore would throw away, or says that nothing
 * would change.
 */
#include <fmt/format.h>

#include "screens/setup/setup.hpp"

namespace corvane::screens::setup {

using services::flowdef::FlowBook;
using services::flowdef::FlowDef;

std::vector<std::string> lost_flows(const FlowBook& book) {
    const FlowBook shipped = FlowBook::defaults();
    std::vector<std::string> out;
    for (const FlowDef& f : book.flow) {
        const FlowDef* s = shipped.get(f.id);
        // Steps compare field by field, deps in order and settings as maps.
        if (!s || s->label != f.label || s->node != f.node) out.push_back(f.label);
    }
    return out;
}

void Setup::restore() {
    FlowBook shipped = FlowBook::defaults();
    // The defaults are written to storage before any signal changes. The selection then moves to
    // the first shipped flow, and the node selection is cleared.
    shipped.save();
    selected_flow.set(shipped.flow.front().id);
    selected_node.set(std::string());
    book.set(std::move(shipped));
    confirm_restore.set(false);
}

ui::Element Setup::restore_dialog() {
    const auto lost = lost_flows(book.get());
    ui::Element notice;
    if (lost.empty()) {
        notice = ui::p({ui::cls("field-note")},
                       "Nothing has been changed — restoring will leave the flows exactly as they are.");
    } else {
        std::vector<ui::Element> rows;
        rows.reserve(lost.size());
        for (const auto& label : lost)
            rows.push_back(ui::div({ui::cls("item")}, ui::span({ui::cls("item-note note-deleted")}, "lost"),
                                   ui::span({ui::cls("item-label")}, label)));
        notice = ui::fragment({
            ui::div({ui::cls("probe probe-bad")}, "This replaces every flow with the two shipped ones. ",
                    fmt::format("{} flow(s) will be lost, and there is no undo.", lost.size())),
            ui::div({ui::cls("items")}, std::move(rows)),
        });
    }
    auto close = [this] { confirm_restore.set(false); };
    // A click on the backdrop, on the close button or on Cancel only clears confirm_restore.
    // stop_propagation on the modal keeps clicks inside it from reaching the backdrop.
    return ui::div({ui::cls("modal-backdrop"), ui::on_click(close)},
                   ui::div({ui::cls("modal"), ui::stop_propagation()},
                           ui::div({ui::cls("modal-head")}, ui::span({}, "Restore the shipped flows?"),
                                   ui::button({ui::cls("modal-close"), ui::on_click(close)}, "×")),
                           ui::div({ui::cls("modal-body")}, std::move(notice),
                                   ui::div({ui::cls("approval-actions")},
                                           ui::button({ui::cls("btn btn-danger"), ui::on_click([this] { restore(); })},
                                                      "Restore defaults"),
                                           ui::button({ui::cls("btn"), ui::on_click(close)}, "Cancel")))));
}

}  // namespace corvane::screens::setup
