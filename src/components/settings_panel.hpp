#pragma once
// The "Model provider" dialog: choose the local server or the remote
// service, edit its address and model (and the local context window), see
// whether the remote key is in the environment, test the connection. Edits
// go straight into the window's settings; closing the dialog saves them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "services/model/store.hpp"
#include "ui/ui.hpp"

namespace corvane::components::settings_panel {

struct SettingsPanelProps {
    ui::Signal<services::store::LlmConfig> settings;  // the window's settings, edited in place
    ui::Callback<void()> on_close;

    bool operator==(const SettingsPanelProps&) const = default;
};

class SettingsPanel : public ui::ComponentOf<SettingsPanelProps> {
    // The last connection test: the success text, or why it failed.
    ui::Signal<std::optional<runtime::Result<std::string>>> probe_result{std::nullopt};
    ui::Signal<bool> testing{false};
    // The context-window text while it is not a whole number (shown as typed,
    // marked invalid); absent while the field shows the stored number.
    ui::Signal<std::optional<std::string>> ctx_invalid{std::nullopt};
    // Typing stores every valid prefix ("429496729" on the way to an invalid
    // "4294967296"), so a field left invalid saves the value it opened with.
    std::uint32_t ctx_at_open = props().settings.peek().ollama_num_ctx;

public:
    ui::Element render() override;

private:
    void close();
    void start_test();
    runtime::Task<void> run_test(services::store::LlmConfig config);
    ui::Element provider_fields(const services::store::LlmConfig& config);
};

// Whether DEEPSEEK_API_KEY is set, valid UTF-8 and not empty.
bool remote_key_present();

}  // namespace corvane::components::settings_panel
