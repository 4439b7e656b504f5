/*
 * Builds the pane for the selected step. render picks its sections by the run's status: the
 * approval form for an awaiting step, the fixes for a failed or rejected one, and then always the
 * diff or output. Every button and checkbox calls a handler from props with a copy of the step id.
 * The pane never changes the run itself, and it shows a new state only when new props arrive. Its
 * one piece of own state is show_files, which unfolds the approval checklist.
 */
#include "components/detail_pane.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "components/diff_view.hpp"

namespace corvane::components::detail_pane {

using services::graph::NodeRun;
using services::graph::NodeSpec;
using services::graph::NodeStatus;

namespace {

// One contract column holds the caption, then one chip per name, or a single dash when there are
// none.
ui::Element chips(const char* caption, const std::vector<std::string>& names, const char* chip_class) {
    std::vector<ui::Element> kids;
    kids.push_back(ui::div({ui::cls("contract-label")}, caption));
    if (names.empty()) kids.push_back(ui::div({ui::cls("contract-none")}, "—"));
    for (const auto& n : names) kids.push_back(ui::div({ui::cls(chip_class)}, n));
    return ui::div({ui::cls("contract-col")}, std::move(kids));
}

// Counts the included items; both the approval header and the diff header report this as "n of m".
std::size_t ticked(const NodeRun& run) {
    std::size_t n = 0;
    for (const auto& i : run.items)
        if (i.included) ++n;
    return n;
}

}  // namespace

ui::Element DetailPane::approval(const NodeSpec& spec, const NodeRun& run) {
    std::vector<ui::Element> kids;
    // A waiting step's summary says why it asks (again).
    if (!run.summary.empty()) kids.push_back(ui::div({ui::cls("approval-notice")}, run.summary));
    // A non-empty preview is reviewed as a highlighted diff in the pane's palette. Only without a
    // preview is the raw proposal shown.
    if (!run.preview.empty()) {
        kids.push_back(ui::div({ui::cls("approval-head")}, "Diff to review:"));
        diff_view::DiffViewProps d;
        d.diff = run.preview;
        d.light = props().light;
        kids.push_back(ui::child<diff_view::DiffView>(std::move(d)));
    } else {
        kids.push_back(ui::div({ui::cls("approval-head")}, "This will run:"));
        kids.push_back(ui::pre({ui::cls("approval-body")}, run.proposal));
    }

    const std::size_t on = ticked(run);
    // The file checklist appears only when the run has items. Its button flips show_files, which
    // keeps the choice across renders of this pane.
    if (!run.items.empty()) {
        const bool open = show_files.get();
        kids.push_back(
            ui::div({ui::cls("items-head")}, ui::span({ui::cls("items-head-label")}, "Files"),
                    ui::div({ui::cls("items-head-right")},
                            ui::span({ui::cls("items-count")}, fmt::format("{} of {} selected", on, run.items.size())),
                            ui::button({ui::cls("items-toggle"),
                                        ui::title(open ? "Hide the file list" : "Choose which files to include"),
                                        ui::on_click([this, open] { show_files.set(!open); })},
                                       "…"))));
        if (open) {
            std::vector<ui::Element> rows;
            for (const auto& item : run.items) {
                // Copies of both keys go into the closure, and props() is read at the click, so
                // the current on_toggle is called. The box shows item.included and does not flip
                // it locally.
                std::string id = spec.id, key = item.key;
                rows.push_back(ui::label({ui::cls(item.included ? "item" : "item item-off"), ui::key(item.key)},
                                         ui::input({ui::type("checkbox"), ui::checked(item.included),
                                                    ui::on_change([this, id, key] { props().on_toggle(id, key); })}),
                                         ui::span({ui::cls("item-note note-" + item.note)}, item.note),
                                         ui::span({ui::cls("item-label")}, item.label)));
            }
            kids.push_back(ui::div({ui::cls("items")}, std::move(rows)));
        }
    }

    // Approve is blocked only when there are items and none is included; a run without items can
    // always be approved. Example: with 0 of 3 selected the button is disabled and reads "Nothing
    // selected".
    const bool nothing = !run.items.empty() && on == 0;
    std::string id = spec.id;
    kids.push_back(ui::div(
        {ui::cls("approval-actions")},
        ui::button(
            {ui::cls("btn btn-primary"), ui::disabled(nothing), ui::on_click([this, id] { props().on_approve(id); })},
            nothing ? "Nothing selected" : "Approve"),
        ui::button({ui::cls("btn btn-danger"), ui::on_click([this, id] { props().on_reject(id); })}, "Reject")));
    return ui::div({ui::cls("approval")}, std::move(kids));
}

ui::Element DetailPane::fixes(const NodeSpec& spec, const NodeRun& run) {
    std::vector<ui::Element> kids;
    if (run.remedies.empty()) {
        kids.push_back(ui::div({ui::cls("remedies-none")}, "No automatic fix for this. Resolve it, then retry."));
    } else {
        kids.push_back(ui::div({ui::cls("remedies-head")}, "Fix it from here"));
        for (std::size_t i = 0; i < run.remedies.size(); ++i) {
            const auto& r = run.remedies[i];
            // The label is decided in this order: running, done, then retry or abandon. The class
            // skips the running case, so a running remedy keeps the class its retry flag gives.
            const char* text = r.running ? "Running…" : r.done ? "Done" : r.retry ? "Run" : "Abandon";
            const char* klass = r.done ? "btn" : r.retry ? "btn btn-primary" : "btn btn-danger";
            std::string id = spec.id;
            // The button reports the remedy's index and is disabled while the remedy runs or once
            // it is done.
            kids.push_back(ui::div({ui::cls("remedy")},
                                   ui::div({ui::cls("remedy-main")}, ui::div({ui::cls("remedy-label")}, r.label),
                                           ui::code({ui::cls("remedy-cmd")}, r.command)),
                                   ui::button({ui::cls(klass), ui::disabled(r.running || r.done),
                                               ui::on_click([this, id, i] { props().on_remedy(id, i); })},
                                              text)));
            // Any output the remedy printed follows its row.
            if (!r.output.empty()) kids.push_back(ui::pre({ui::cls("remedy-out")}, r.output));
        }
    }
    // Retry and cancel are offered whether or not any remedy exists.
    std::string id = spec.id;
    kids.push_back(ui::div(
        {ui::cls("remedy-actions")},
        ui::button({ui::cls("btn"), ui::on_click([this, id] { props().on_retry(id); })}, "Retry this step"),
        ui::button({ui::cls("btn btn-ghost"),
                    ui::title("Give up on this run — for a failure retrying can't fix (already merged, already open "
                              "elsewhere). Puts this repo's flow back to not-started."),
                    ui::on_click([this] { props().on_cancel(); })},
                   "Cancel run")));
    return ui::div({ui::cls("remedies")}, std::move(kids));
}

ui::Element DetailPane::diff_or_output(const NodeSpec& spec, const NodeRun& run, const base::SharedText& output) {
    const auto& diff = props().diff;
    // A diff that is present and not blank wins over the output, even for a failed step.
    if (diff && !base::text::is_blank(*diff)) {
        std::vector<ui::Element> head;
        head.push_back(ui::span({}, "Diff"));
        if (!run.items.empty())
            head.push_back(ui::span({ui::cls("items-count")},
                                    fmt::format("{} of {} files selected", ticked(run), run.items.size())));
        diff_view::DiffViewProps d;
        d.diff = *diff;
        d.light = props().light;
        // Items not included are passed as excluded keys. The view dims a file whose shown path
        // equals one of them.
        for (const auto& i : run.items)
            if (!i.included) d.excluded.push_back(i.key);
        // Without items no toggle is passed, and the view then draws no checkboxes. With items, a
        // toggled file's path comes back as the item key.
        if (!run.items.empty()) {
            std::string id = spec.id;
            d.on_toggle = [this, id](std::string path) { props().on_toggle(id, std::move(path)); };
        }
        return ui::fragment(
            {ui::div({ui::cls("log-head")}, std::move(head)), ui::child<diff_view::DiffView>(std::move(d))});
    }
    if (!output.empty()) {
        // A failure changes both the heading and the log's class.
        const bool failed = run.status == NodeStatus::Failed;
        return ui::fragment({ui::div({ui::cls("log-head")}, failed ? "Error" : "Output"),
                             ui::pre({ui::cls(failed ? "log log-error" : "log")}, output)});
    }
    // With no diff and no output, nothing is drawn under the contract.
    return ui::none();
}

ui::Element DetailPane::render() {
    const auto& spec = props().spec;
    if (!spec) return ui::div({ui::cls("detail detail-empty")}, "Select a node to see its contract and output.");
    const NodeRun& run = props().run;
    const std::string word(services::graph::status_word(run.status));
    const std::string label(services::graph::status_label(run.status));

    // Sections the status does not call for stay default elements and are still passed in their
    // places.
    ui::Element approval_section, fixes_section;
    if (run.status == NodeStatus::Awaiting) approval_section = approval(*spec, run);
    if (run.status == NodeStatus::Failed || run.status == NodeStatus::Rejected) fixes_section = fixes(*spec, run);
    // Only a running step with a run key goes through shown_output, which receives the key, the
    // step id and the stored output. Every other case shows run.output as it is.
    const base::SharedText& output =
        run.status == NodeStatus::Running && props().run_key
            ? services::driver::shown_output(props().outputs.get(), *props().run_key, spec->id, run.output)
            : run.output;

    // Order on screen: the head with its status dot, the two contract columns, then approval,
    // fixes, and the diff or output.
    return ui::div({ui::cls("detail")},
                   ui::div({ui::cls("detail-head")}, ui::span({ui::cls("dot dot-" + word)}),
                           ui::span({ui::cls("detail-title")}, spec->title),
                           ui::span({ui::cls("detail-status status-" + word)}, label)),
                   ui::div({ui::cls("contract")}, chips("reads", spec->needs, "chip"),
                           chips("writes", spec->produces, "chip chip-out")),
                   std::move(approval_section), std::move(fixes_section), diff_or_output(*spec, run, output));
}

}  // namespace corvane::components::detail_pane
