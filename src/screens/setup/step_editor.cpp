/*
 * Renders the setup screen's editor column and turns its clicks into edits of the selected flow.
 * `editor_column` chooses what to show: the step catalogue while `catalogue_open` is set, else the
 * editor of the node whose id is in `selected_node`, else an empty prompt. A catalogue row calls
 * `add_step`, which appends a node, saves the book, selects the node and closes the catalogue.
 * Editor handlers capture node ids rather than references and find the node again with `node_in`
 * inside `edit_selected_flow`, so a node that is gone by then is skipped.
 */
#include <algorithm>

#include <fmt/format.h>

#include "screens/setup/setup.hpp"

namespace corvane::screens::setup {

using services::catalogue::StepInfo;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;

namespace {

// Linear search by id that returns the first matching node, or nullptr when the flow has none.
NodeDef* node_in(FlowDef& f, const std::string& id) {
    for (auto& n : f.node)
        if (n.id == id) return &n;
    return nullptr;
}

// A node's own `gated` value, when set, overrides the catalogue default. A step unknown to the
// catalogue (null `entry`) with no override counts as not gated.
bool effective_gate(const NodeDef& n, const StepInfo* entry) {
    if (n.gated) return *n.gated;
    return entry && entry->gated;
}

// Fallback order: the node's own title, then the catalogue title for its step key, then the node
// id.
std::string shown_title(const NodeDef& n) {
    if (!n.title.empty()) return n.title;
    if (const auto* e = services::catalogue::by_key(n.step)) return std::string(e->title);
    return n.id;
}

}  // namespace

// The new node's dependencies come from `default_deps` for the node selected before the add, so it
// lands after that node.
void Setup::add_step(const StepInfo& entry) {
    const std::string after = selected_node.peek();
    const std::string flow_id = selected_flow.peek();
    std::string new_id;
    {
        // The write handle lives only in this block, so it is released before the selection and
        // catalogue signals change.
        auto b = book.write();
        if (FlowDef* f = b->get(flow_id)) {
            // `free_id` derives an id from the step key that the flow does not already use.
            new_id = f->free_id(entry.key);
            NodeDef n = NodeDef::from_catalogue(new_id, std::string(entry.key));
            n.deps = services::flowdef::default_deps(*f, after);
            f->node.push_back(std::move(n));
        }
        // Runs even when the selected flow was not found and nothing was added.
        b->save();
    }
    // If the flow was missing, `new_id` is still empty, so this clears the selection and the
    // column falls back to the empty view.
    selected_node.set(new_id);
    catalogue_open.set(false);
}

// One row per entry of `STEPS`, keyed by step key. Each row shows whether the step runs a model or
// plain code.
ui::Element Setup::catalogue_view() {
    std::vector<ui::Element> rows;
    rows.reserve(services::catalogue::STEPS.size());
    for (const StepInfo& e : services::catalogue::STEPS) {
        // The click handler keeps a pointer to the catalogue entry rather than a copy of it.
        const StepInfo* entry = &e;
        rows.push_back(ui::div(
            {ui::key(std::string(e.key)), ui::cls("cat-item"), ui::on_click([this, entry] { add_step(*entry); })},
            ui::div(
                {ui::cls("cat-head")}, ui::span({ui::cls("cat-title")}, e.title),
                e.model ? ui::span({ui::cls("tag tag-model")}, "model") : ui::span({ui::cls("tag tag-det")}, "code")),
            ui::div({ui::cls("cat-about")}, e.description)));
    }
    return ui::div(
        {ui::cls("editor")},
        ui::div({ui::cls("editor-head")}, ui::span({}, "Add a step"),
                ui::button({ui::cls("modal-close"), ui::on_click([this] { catalogue_open.set(false); })}, "×")),
        ui::p({ui::cls("field-note")},
              "A step is a function in the binary; a flow decides which ones run and in what order. New steps arrive "
              "with the app, not from here."),
        ui::div({ui::cls("catalogue")}, std::move(rows)));
}

// Shown when no node is selected or the selected id is not in the current flow.
ui::Element Setup::empty_view() {
    return ui::div({ui::cls("editor")}, ui::div({ui::cls("detail-empty")}, "Pick a step in the diagram to edit it."),
                   ui::div({ui::cls("remedy-actions")},
                           ui::button({ui::cls("btn btn-primary"), ui::on_click([this] { catalogue_open.set(true); })},
                                      "Add a step")));
}

// Builds one checkbox saying whether `step` runs after `other`. A box is disabled only when
// `other` is not a dependency and adding it would make a loop. An existing dependency stays
// enabled, so it can always be unticked.
ui::Element Setup::runs_after_row(const FlowDef& current, const NodeDef& step, const NodeDef& other) {
    const bool allowed = services::flowdef::can_depend_on(current, step.id, other.id);
    const bool is_dep = std::find(step.deps.begin(), step.deps.end(), other.id) != step.deps.end();
    const bool locked = !allowed && !is_dep;
    return ui::label({ui::key(other.id), ui::cls(is_dep ? "item" : "item item-off"),
                      ui::title(allowed ? "" : "Would create a loop")},
                     ui::input({ui::type("checkbox"), ui::checked(is_dep), ui::disabled(locked),
                                ui::on_change([this, id = step.id, dep = other.id] {
                                    // The toggle tests the node's dependencies at change time
                                    // rather than the `is_dep` seen at render, so it flips
                                    // whatever state the flow holds then.
                                    edit_selected_flow([&](FlowDef& f) {
                                        NodeDef* n = node_in(f, id);
                                        if (!n) return;
                                        // `std::erase` removes every copy of `dep`, so a
                                        // duplicated dependency disappears in one click.
                                        if (std::find(n->deps.begin(), n->deps.end(), dep) != n->deps.end())
                                            std::erase(n->deps, dep);
                                        else
                                            n->deps.push_back(dep);
                                    });
                                })}),
                     ui::span({ui::cls("item-label")}, shown_title(other)),
                     locked ? ui::span({ui::cls("item-note note-deleted")}, "loop") : ui::none());
}

// A step key the catalogue does not know gets an error note instead of its description. Its
// settings and connection rows are dropped, but the title, subtitle, gate and ordering stay
// editable.
ui::Element Setup::step_editor(const FlowDef& current, const NodeDef& step) {
    const StepInfo* entry = services::catalogue::by_key(step.step);
    const std::string id = step.id;

    ui::Element about;
    if (entry) {
        std::vector<ui::Element> reads, writes;
        reads.push_back(ui::div({ui::cls("contract-label")}, "reads"));
        for (auto name : entry->needs) reads.push_back(ui::div({ui::cls("chip")}, name));
        // An empty `needs` list shows a dash. An empty `produces` list shows only the "writes"
        // label.
        if (entry->needs.empty()) reads.push_back(ui::div({ui::cls("contract-none")}, "—"));
        writes.push_back(ui::div({ui::cls("contract-label")}, "writes"));
        for (auto name : entry->produces) writes.push_back(ui::div({ui::cls("chip chip-out")}, name));
        about = ui::fragment({
            ui::p({ui::cls("field-note")}, entry->description),
            ui::div({ui::cls("contract")}, ui::div({ui::cls("contract-col")}, std::move(reads)),
                    ui::div({ui::cls("contract-col")}, std::move(writes))),
        });
    } else {
        about = ui::div({ui::cls("probe probe-bad")}, fmt::format("`{}` is not a step this build knows.", step.step));
    }

    // Builds a text field bound to one string member of `NodeDef` through a pointer-to-member. The
    // hint is the catalogue text, so an empty override shows the default as a placeholder. The
    // inner handler copies `id`, because it outlives this call.
    auto text_override = [this, &id](const char* caption, const std::string& current_text, std::string_view hint,
                                     std::string NodeDef::*field) {
        return ui::label({ui::cls("field")}, ui::span({}, caption),
                         ui::input({ui::value(current_text), ui::placeholder(std::string(hint)),
                                    ui::on_input([this, id, field](const ui::Event& e) {
                                        edit_selected_flow([&](FlowDef& f) {
                                            if (NodeDef* n = node_in(f, id)) (*n).*field = e.value;
                                        });
                                    })}));
    };

    // The gate is read at render time. The toggle stores the opposite as an explicit override, so
    // after one click the node no longer follows the catalogue default.
    const bool gate = effective_gate(step, entry);
    std::vector<ui::Element> after;
    // Every other node gets a row, including ones that would form a loop; those appear disabled.
    for (const auto& o : current.node)
        if (o.id != step.id) after.push_back(runs_after_row(current, step, o));
    if (after.empty()) after.push_back(ui::div({ui::cls("contract-none")}, "Nothing else in this flow yet."));

    return ui::div(
        {ui::cls("editor")},
        ui::div({ui::cls("editor-head")}, ui::span({}, id),
                ui::button({ui::cls("btn btn-danger"), ui::on_click([this, id] {
                                // Removes the node, then clears the selection so the column falls
                                // back to the empty view.
                                edit_selected_flow([&](FlowDef& f) { f.remove_node(id); });
                                selected_node.set(std::string());
                            })},
                           "Remove")),
        std::move(about),
        text_override("Title", step.title, entry ? entry->title : std::string_view(), &NodeDef::title),
        text_override("Subtitle", step.subtitle, entry ? entry->subtitle : std::string_view(), &NodeDef::subtitle),
        entry ? settings_form(step, *entry) : ui::none(),
        entry && entry->connection_test ? connection_row(step) : ui::none(),
        ui::label({ui::cls("item")},
                  ui::input({ui::type("checkbox"), ui::checked(gate), ui::on_change([this, id, gate] {
                                 edit_selected_flow([&](FlowDef& f) {
                                     if (NodeDef* n = node_in(f, id)) n->gated = !gate;
                                 });
                             })}),
                  ui::span({ui::cls("item-label")}, "Stop for approval before running")),
        ui::div({ui::cls("items-head")}, ui::span({}, "Runs after")), ui::div({ui::cls("items")}, std::move(after)),
        ui::div({ui::cls("remedy-actions")},
                ui::button({ui::cls("btn btn-primary"), ui::on_click([this] { catalogue_open.set(true); })},
                           "Add a step")));
}

// An open catalogue takes precedence over any selection. A selected id that is not in `current`,
// such as one left from another flow, shows the empty view.
ui::Element Setup::editor_column(const FlowDef& current) {
    if (catalogue_open.get()) return catalogue_view();
    const std::string& sel = selected_node.get();
    for (const auto& n : current.node)
        if (n.id == sel) return step_editor(current, n);
    return empty_view();
}

}  // namespace corvane::screens::setup
