#pragma once
// The flow tabs of the selected repository: one per runnable flow it does
// not hide, the count of hidden flows, their list with "Show", and the
// confirmation dialog before a flow is hidden.
#include <string>
#include <string_view>
#include <vector>

#include "services/model/flowdef.hpp"
#include "ui/ui.hpp"

namespace corvane::components::flow_tabs {

struct FlowTab {
    std::string id;
    std::string label;
    bool running = false;  // a run of this flow is alive in the repository (any pull request)

    bool operator==(const FlowTab&) const = default;
};

struct HiddenFlow {
    std::string id;
    std::string label;  // the book's label, or the id when no flow has it

    bool operator==(const HiddenFlow&) const = default;
};

// The runnable flows, in book order, minus the hidden ids (running left clear).
std::vector<FlowTab> visible_tabs(const services::flowdef::FlowBook& book, const std::vector<std::string>& hidden);
// One item per hidden id, in stored order.
std::vector<HiddenFlow> hidden_items(const services::flowdef::FlowBook& book, const std::vector<std::string>& hidden);
// The label of the first flow of the book with that id, else the id.
std::string flow_label(const services::flowdef::FlowBook& book, std::string_view id);
// The tab to select after hiding the selected one: the first runnable flow
// not among `hidden` (already including the newly hidden id), or "".
std::string next_visible(const services::flowdef::FlowBook& book, const std::vector<std::string>& hidden);
// The first step without dependencies of the first flow with that id, or "".
std::string first_step(const services::flowdef::FlowBook& book, std::string_view id);

struct FlowTabsProps {
    std::vector<FlowTab> tabs;
    std::vector<HiddenFlow> hidden;
    std::string selected;   // the selected flow id
    std::string repo_name;  // for the hide tooltips
    bool show_hidden = false;
    ui::Callback<void(std::string)> on_pick;  // a tab's label button
    ui::Callback<void(std::string)> on_hide;  // a tab's "×"
    ui::Callback<void(std::string)> on_show;  // "Show" of a hidden flow
    ui::Callback<void()> on_toggle_hidden;

    bool operator==(const FlowTabsProps&) const = default;
};

// The "flow-tabs" row and, when open, the list of hidden flows under it.
class FlowTabs : public ui::ComponentOf<FlowTabsProps> {
public:
    ui::Element render() override;
};

struct HideDialogProps {
    std::string flow_label;
    std::string repo_name;
    ui::Callback<void()> on_hide;
    ui::Callback<void()> on_cancel;

    bool operator==(const HideDialogProps&) const = default;
};

class HideDialog : public ui::ComponentOf<HideDialogProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane::components::flow_tabs
