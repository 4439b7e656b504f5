/*
 * Builds a repository's row of flow tabs and the dialog that confirms hiding one. The free
 * functions derive the props from a FlowBook and the repository's list of hidden ids: visible_tabs
 * and next_visible walk the runnable flows in book order and leave out hidden ones, while
 * hidden_items labels the hidden ids in the list's own order. FlowTabs draws the row, a count
 * button and, when it is open, the list of hidden flows with Show buttons. HideDialog asks before
 * a flow is hidden. Every click goes to a callback in the props.
 */
#include "components/flow_tabs.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace corvane::components::flow_tabs {

using services::flowdef::FlowBook;

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<FlowTab> visible_tabs(const FlowBook& book, const std::vector<std::string>& hidden) {
    std::vector<FlowTab> out;
    for (const auto* f : book.runnable())
        if (!contains(hidden, f->id)) out.push_back({f->id, f->label, false});
    return out;
}

std::string flow_label(const FlowBook& book, std::string_view id) {
    const auto* f = book.get(id);
    // An id the book does not know is labelled with the id itself.
    return f ? f->label : std::string(id);
}

std::vector<HiddenFlow> hidden_items(const FlowBook& book, const std::vector<std::string>& hidden) {
    std::vector<HiddenFlow> out;
    out.reserve(hidden.size());
    for (const auto& id : hidden) out.push_back({id, flow_label(book, id)});
    return out;
}

std::string next_visible(const FlowBook& book, const std::vector<std::string>& hidden) {
    for (const auto* f : book.runnable())
        if (!contains(hidden, f->id)) return f->id;
    // Empty when there are no runnable flows or every runnable flow is hidden.
    return {};
}

std::string first_step(const FlowBook& book, std::string_view id) {
    const auto* f = book.get(id);
    // Empty for an id the book does not know.
    return f ? f->first_node() : std::string();
}

ui::Element FlowTabs::render() {
    const auto& p = props();
    std::vector<ui::Element> row;
    row.reserve(p.tabs.size() + 1);
    // The handlers call props() when clicked, not when drawn, so they use the callbacks current at
    // that moment.
    for (const auto& t : p.tabs) {
        row.push_back(ui::div(
            {ui::key(t.id), ui::cls(t.id == p.selected ? "flow-tab flow-tab-on" : "flow-tab")},
            // The label has an element of its own so that a cut one ends in an ellipsis ahead of the dot.
            ui::button({ui::cls("flow-tab-main"), ui::title(t.label),
                        ui::on_click([this, id = t.id] { props().on_pick(id); })},
                       ui::span({}, t.label), t.running ? ui::span({ui::cls("flow-tab-dot")}) : ui::none()),
            ui::button({ui::cls("flow-tab-hide"), ui::title(fmt::format("Hide \"{}\" for {}", t.label, p.repo_name)),
                        ui::stop_propagation(), ui::on_click([this, id = t.id] { props().on_hide(id); })},
                       "×")));
    }
    // The count button appears only when something is hidden, and it has a key of its own next to
    // the tab keys.
    if (!p.hidden.empty())
        row.push_back(ui::button(
            {ui::key(" hidden"), ui::cls("flow-tab-hidden-count"), ui::title("Flows hidden for this repository"),
             ui::on_click([this] { props().on_toggle_hidden(); })},
            fmt::format("{} hidden", p.hidden.size())));

    // Stays an empty element unless the hidden list is open and not empty.
    ui::Element list;
    if (!p.hidden.empty() && p.show_hidden) {
        std::vector<ui::Element> items;
        for (const auto& h : p.hidden)
            items.push_back(ui::div(
                {ui::key(h.id), ui::cls("hidden-flow")}, ui::span({ui::cls("hidden-flow-label")}, h.label),
                ui::button({ui::cls("btn"), ui::on_click([this, id = h.id] { props().on_show(id); })}, "Show")));
        list = ui::div({ui::cls("hidden-flows")}, std::move(items));
    }
    return ui::fragment({ui::div({ui::cls("flow-tabs")}, std::move(row)), std::move(list)});
}

ui::Element HideDialog::render() {
    const auto& p = props();
    // A click on the backdrop cancels; the modal stops propagation, so clicks inside it never
    // reach the backdrop.
    return ui::div(
        {ui::cls("modal-backdrop"), ui::on_click([this] { props().on_cancel(); })},
        ui::div(
            {ui::cls("modal"), ui::stop_propagation()},
            ui::div({ui::cls("modal-head")}, ui::span({}, "Hide this flow?"),
                    ui::button({ui::cls("modal-close"), ui::on_click([this] { props().on_cancel(); })}, "×")),
            ui::div(
                {ui::cls("modal-body")},
                ui::p({ui::cls("field-note")},
                      fmt::format("\"{}\" will no longer show as a tab for {}. It still exists — every other "
                                  "repository keeps seeing it, and you can bring it back from the \"hidden\" "
                                  "list next to the tabs.",
                                  p.flow_label, p.repo_name)),
                ui::div({ui::cls("approval-actions")},
                        ui::button({ui::cls("btn btn-danger"), ui::on_click([this] { props().on_hide(); })}, "Hide"),
                        ui::button({ui::cls("btn"), ui::on_click([this] { props().on_cancel(); })}, "Cancel")))));
}

}  // namespace corvane::components::flow_tabs
