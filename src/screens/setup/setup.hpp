#pragma once
// The flow editor: one full screen over the flow book that every repository
// and window shares. A list of flows on the left, the selected flow's name,
// findings and graph in the centre, the step catalogue or the selected
// step's editor on the right. Every edit saves the whole book at once;
// "Done" only hands control back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/divider.hpp"
#include "runtime/result.hpp"
#include "services/clients/remote.hpp"
#include "services/model/catalogue.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/store.hpp"
#include "ui/ui.hpp"

namespace corvane::screens::setup {

struct SetupProps {
    ui::Callback<void()> on_close;  // "Done"

    bool operator==(const SetupProps&) const = default;
};

// The outcome of a connection test: the shown text of a success, or of a failure.
using TestResult = runtime::Result<std::string>;

class Setup : public ui::ComponentOf<SetupProps> {
    using FlowBook = services::flowdef::FlowBook;
    using FlowDef = services::flowdef::FlowDef;
    using NodeDef = services::flowdef::NodeDef;
    using StepInfo = services::catalogue::StepInfo;

    ui::Signal<FlowBook> book{FlowBook::load()};
    ui::Signal<std::string> selected_flow{book.peek().flow.empty() ? std::string() : book.peek().flow.front().id};
    ui::Signal<std::string> selected_node{std::string()};
    ui::Signal<bool> catalogue_open{false};
    ui::Signal<bool> confirm_restore{false};
    ui::Signal<bool> testing{false};
    ui::Signal<std::optional<TestResult>> test_result{std::nullopt};
    ui::Signal<std::vector<services::remote::Identity>> identities{services::remote::discover_identities()};
    ui::Signal<services::store::Layout> stored_layout{services::store::load_layout()};
    ui::Signal<double> sidebar_width{stored_layout.peek().sidebar};
    ui::Signal<double> editor_width{stored_layout.peek().middle};
    ui::Signal<std::uint8_t> drag_mode{0};
    ui::Signal<std::pair<double, double>> drag_start{{0.0, 0.0}};

public:
    ui::Element render() override;

    // Applies `edit` to the selected flow (nothing when no flow has its id),
    // then saves the whole book, also when nothing matched.
    void edit_selected_flow(const std::function<void(FlowDef&)>& edit);

private:
    // Screen, flow list and flow operations (setup.cpp).
    ui::Element flow_row(const FlowDef& flow, const std::string& selected);
    ui::Element findings(const FlowDef& flow);
    void new_flow();
    void duplicate_flow();
    void delete_flow();
    components::divider::DividerDrag divider_drag() const;

    // The restore-defaults dialog (restore_dialog.cpp).
    ui::Element restore_dialog();
    void restore();

    // The editor column: catalogue, step editor, empty view (step_editor.cpp).
    ui::Element editor_column(const FlowDef& current);
    ui::Element catalogue_view();
    ui::Element step_editor(const FlowDef& current, const NodeDef& step);
    ui::Element empty_view();
    ui::Element runs_after_row(const FlowDef& current, const NodeDef& step, const NodeDef& other);
    void add_step(const StepInfo& entry);

    // Settings form, key picker and connection test (step_settings.cpp).
    ui::Element settings_form(const NodeDef& step, const StepInfo& entry);
    ui::Element connection_row(const NodeDef& step);
    void set_setting(const std::string& node_id, const std::string& key, const std::string& text);
    runtime::Task<void> pick_key(std::string node_id);
    runtime::Task<void> test_connection(std::string flow_id, NodeDef step);
};

// The labels, in book order, of the flows a restore would throw away: every
// flow that is not one of the shipped flows exactly as shipped.
std::vector<std::string> lost_flows(const services::flowdef::FlowBook& book);

// The command a connection test runs on the host.
inline constexpr const char* kTestCommand = "echo corvane-ok && uname -sn";
// The shown outcome of a connection test from ssh's answer.
TestResult connection_result(const std::string& host, bool ok, const std::string& text);
// A chosen key file (bytes) as stored, see remote::identity_setting(): a
// public key's name stands for the private key beside it.
std::string private_key_path(const std::string& chosen);

}  // namespace corvane::screens::setup
