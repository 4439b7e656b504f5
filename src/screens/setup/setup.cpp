/*
 * Renders the flow editor screen and carries out the flow-list operations. Each operation changes
 * the book signal and saves the whole book, then moves the flow selection and clears the node
 * selection. render() reads the book and the selection and copies the selected flow. It then lays
 * out the sidebar rows, a centre graph column and the editor column, separated by two divider
 * handles. The restore dialog is added while confirm_restore is set.
 */
#include "screens/setup/setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "components/dag_view.hpp"
#include "components/divider.hpp"

namespace corvane::screens::setup {

using services::flowdef::FlowBook;
using services::flowdef::FlowDef;

namespace {

// Example: a width of 240 gives "width: 240px;", with the number formatted by ui::num.
std::string width_style(double w) { return fmt::format("width: {}px;", ui::num(w)); }

}  // namespace

void Setup::edit_selected_flow(const std::function<void(FlowDef&)>& edit) {
    const std::string id = selected_flow.peek();
    book.update([&](FlowBook& b) {
        if (FlowDef* f = b.get(id)) edit(*f);
    });
    book.peek().save();
}

void Setup::new_flow() {
    std::string id;
    {
        // The braces end the write handle before the selection signals are set.
        auto b = book.write();
        id = b->free_flow_id("new_flow");
        FlowDef f;
        f.id = id;
        f.label = "New flow";
        b->flow.push_back(std::move(f));
        b->save();
    }
    selected_flow.set(id);
    selected_node.set(std::string());
}

void Setup::duplicate_flow() {
    const std::string id = selected_flow.peek();
    std::optional<std::string> copy;
    {
        auto b = book.write();
        copy = b->duplicate(id);
        // The book is saved even when duplicate gives nothing back, and in that case the selection
        // stays where it was.
        b->save();
    }
    if (!copy) return;
    selected_flow.set(*copy);
    selected_node.set(std::string());
}

void Setup::delete_flow() {
    const std::string id = selected_flow.peek();
    std::string next;
    {
        auto b = book.write();
        std::erase_if(b->flow, [&](const FlowDef& f) { return f.id == id; });
        b->save();
        // The first remaining flow becomes the selection. With no flows left it is the empty id,
        // which render shows as "No flow selected".
        if (!b->flow.empty()) next = b->flow.front().id;
    }
    selected_flow.set(next);
    selected_node.set(std::string());
}

components::divider::DividerDrag Setup::divider_drag() const {
    // The editor lies right of its divider.
    return {sidebar_width, editor_width, true, drag_mode, drag_start};
}

ui::Element Setup::flow_row(const FlowDef& flow, const std::string& selected) {
    // The sidebar dot and the count come from validate's findings: any problem turns the dot to
    // failed and shows how many there are.
    const std::size_t problems = services::flowdef::validate(flow).size();
    return ui::div(
        {ui::key(flow.id), ui::cls(flow.id == selected ? "sidebar-row sidebar-row-on" : "sidebar-row"),
         ui::on_click([this, id = flow.id] {
             selected_flow.set(id);
             selected_node.set(std::string());
         })},
        ui::span({ui::cls(problems > 0 ? "dot dot-failed" : "dot dot-done")}),
        ui::span({ui::cls("sidebar-label")}, flow.label),
        problems > 0 ? ui::span({ui::cls("sidebar-note status-failed")}, std::to_string(problems)) : ui::none());
}

ui::Element Setup::findings(const FlowDef& flow) {
    const auto problems = services::flowdef::validate(flow);
    // A flow with no findings shows no findings block at all.
    if (problems.empty()) return ui::none();
    std::vector<ui::Element> rows;
    rows.reserve(problems.size());
    for (const auto& p : problems) rows.push_back(ui::div({ui::cls("problem")}, p.message()));
    return ui::div({ui::cls("problems")},
                   ui::div({ui::cls("problems-head")},
                           fmt::format("{} problem(s) — this flow will not be offered to run", problems.size())),
                   std::move(rows));
}

ui::Element Setup::render() {
    const FlowBook& b = book.get();
    const std::string sel = selected_flow.get();
    std::optional<FlowDef> current;
    // The flow is copied, so the centre and editor columns work from a fixed FlowDef while edits
    // replace the book.
    if (const FlowDef* f = b.get(sel)) current = *f;

    std::vector<ui::Element> rows;
    rows.reserve(b.flow.size());
    for (const auto& f : b.flow) rows.push_back(flow_row(f, sel));

    const auto drag = divider_drag();
    ui::Element centre;
    if (!current) {
        centre = ui::div({ui::cls("placeholder")}, ui::div({ui::cls("placeholder-title")}, "No flow selected"));
    } else {
        components::dag_view::DagViewProps dp;
        dp.flow = *current;
        dp.selected = selected_node.get();
        // Selecting a node in the graph closes the catalogue and drops any earlier connection test
        // result.
        dp.on_select = [this](std::string id) {
            selected_node.set(std::move(id));
            catalogue_open.set(false);
            test_result.set(std::nullopt);
        };
        // Handle 2 sits between the graph column and the editor column. Handle 1, further down,
        // sits between the sidebar and the centre.
        centre = ui::fragment({
            ui::div({ui::cls("dag-col")},
                    ui::div({ui::cls("col-head")},
                            ui::input({ui::cls("flow-name"), ui::value(current->label),
                                       ui::on_input([this](const ui::Event& e) {
                                           // Each input event renames the selected flow and saves
                                           // the whole book.
                                           edit_selected_flow([&](FlowDef& f) { f.label = e.value; });
                                       })}),
                            ui::button({ui::cls("btn"), ui::title("Copy this flow, steps and all"),
                                        ui::on_click([this] { duplicate_flow(); })},
                                       "Duplicate"),
                            ui::button({ui::cls("btn btn-danger"), ui::on_click([this] { delete_flow(); })},
                                       "Delete flow")),
                    findings(*current), ui::child<components::dag_view::DagView>(std::move(dp))),
            drag.handle(2),
            ui::div({ui::cls("editor-col"), ui::style(width_style(editor_width.get()))}, editor_column(*current)),
        });
    }

    ui::Element screen = ui::div(
        {ui::cls("screen")},
        ui::div(
            {ui::cls("topbar")}, ui::span({ui::cls("topbar-brand")}, "Setup"),
            ui::div({ui::cls("topbar-title")},
                    ui::span({ui::cls("topbar-path")}, "Flows are shared by every repository and every window")),
            ui::div({ui::cls("topbar-right")},
                    ui::button({ui::cls("btn btn-ghost"), ui::on_click([this] { confirm_restore.set(true); })},
                               "Restore defaults"),
                    ui::button({ui::cls("btn btn-primary"), ui::on_click([this] { props().on_close(); })}, "Done"))),
        ui::div(drag.body(),
                ui::div({ui::cls("sidebar"), ui::style(width_style(sidebar_width.get()))},
                        ui::div({ui::cls("sidebar-head")}, ui::div({ui::cls("sidebar-title")}, "Flows")),
                        ui::div({ui::cls("sidebar-list")}, std::move(rows)),
                        ui::div({ui::cls("sidebar-foot")},
                                ui::button({ui::cls("btn"), ui::on_click([this] { new_flow(); })}, "New flow"))),
                drag.handle(1), std::move(centre)));

    // The dialog is added after the screen only while confirm_restore is set; otherwise the second
    // element is none.
    return ui::fragment({std::move(screen), confirm_restore.get() ? restore_dialog() : ui::none()});
}

}  // namespace corvane::screens::setup
