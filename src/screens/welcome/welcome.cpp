/*
 * Implements the welcome screen declared in the header. `render` shows the setup screen in place
 * of the whole page while `show_setup` is set; otherwise it shows the page plus the model settings
 * panel when `show_settings` is set. Opening a folder goes through the free function
 * `open_folder`, which takes the signals by value, so a recent row's handler can call it without
 * holding the component. Remembering and forgetting folders both save the registry right away.
 */
#include "screens/welcome/welcome.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "components/settings_panel.hpp"
#include "screens/setup/setup.hpp"
#include "services/model/store_discovery.hpp"

namespace corvane::screens::welcome {

using services::store::LlmConfig;
using services::store::Registry;

void open_folder(std::string path, ui::Signal<Registry> registry, ui::Signal<std::string> error,
                 const ui::Callback<void(std::string)>& open_window) {
    // `path` holds the folder's bytes, which need not be UTF-8: it is what the
    // file system and the new window get; only the message shows lossy text.
    if (services::store::discover_repos(path).empty()) {
        // A folder without repositories is neither remembered nor opened.
        error.set(fmt::format("No git repositories found in {}", base::text::decode_lossy(path)));
        return;
    }
    // The registry is updated and saved before the window opens.
    registry.update([&](Registry& r) { r.remember(path); });
    services::store::save_registry(registry.peek());
    open_window(std::move(path));
}

// Any earlier error is cleared before the picker opens, and stays cleared if the pick is
// cancelled.
runtime::Task<void> Welcome::pick_and_open() {
    error.set(std::string());
    std::string title = "Pick a folder of repositories";
    auto picked = co_await ui::pick_folder(std::move(title));
    if (!picked) co_return;
    open_folder(std::move(*picked), registry, error, props().on_open_window);
}

// The handlers capture copies of the signals and the path rather than `this`. `stop_propagation`
// on the remove button keeps a click on × from also opening the folder through the row's handler.
ui::Element Welcome::recent_row(const std::string& path) {
    auto reg = registry;
    return ui::div(
        {ui::key(path), ui::cls("repo-row"),
         ui::on_click([reg, err = error, path, open = props().on_open_window] { open_folder(path, reg, err, open); })},
        ui::div({ui::cls("repo-main")}, ui::div({ui::cls("repo-label")}, base::text::display_name(path)),
                ui::div({ui::cls("repo-path")}, base::text::decode_lossy(path))),
        ui::span({ui::cls("repo-open")}, "Open ›"),
        ui::button(
            {ui::cls("repo-remove"), ui::title("Forget this folder"), ui::stop_propagation(), ui::on_click([reg, path] {
                 // Forgets the folder, then saves the registry at once.
                 reg.update([&](Registry& r) { r.forget(path); });
                 services::store::save_registry(reg.peek());
             })},
            "×"));
}

// Builds the page from the settings, palette, registry and error signals. The recent section is
// omitted entirely when the list is empty.
ui::Element Welcome::page() {
    const LlmConfig& cfg = props().settings.get();
    const std::string model_text = fmt::format("Model: {}", cfg.active_model());
    const bool light = props().light.get();
    // A copy of the list, so the rows do not refer into the registry's value.
    const std::vector<std::string> recent = registry.get().recent;
    const std::string& err = error.get();

    ui::Element recent_part;
    if (!recent.empty()) {
        std::vector<ui::Element> rows;
        for (const auto& path : recent) rows.push_back(recent_row(path));
        recent_part =
            ui::fragment({ui::div({ui::cls("repo-hint")}, "Recent"), ui::div({ui::cls("repo-list")}, std::move(rows))});
    }

    auto light_sig = props().light;
    auto pinned = props().theme_pinned;
    return ui::div(
        {ui::cls("welcome")},
        ui::div({ui::cls("welcome-card")}, ui::h1({}, "Corvane"),
                ui::p({ui::cls("subtitle")}, "An agentic graph for commit and deploy"),
                ui::div({ui::cls("welcome-box")},
                        ui::div({ui::cls("welcome-pick")},
                                ui::div({ui::cls("field-row")},
                                        ui::button({ui::cls("btn btn-primary"),
                                                    ui::on_click([this] { spawn(pick_and_open()); })},
                                                   "Open folder…")),
                                ui::div({ui::cls("welcome-pick-note")},
                                        "Every git repository directly inside it becomes available.")),
                        std::move(recent_part),
                        ui::div({ui::cls("welcome-actions")},
                                ui::button({ui::cls("btn"), ui::on_click([this] { show_setup.set(true); })}, "Setup"),
                                // A long model name is cut by the stylesheet; the title shows it whole.
                                ui::button({ui::cls("btn"), ui::title(model_text),
                                            ui::on_click([this] { show_settings.set(true); })},
                                           model_text),
                                ui::button({ui::cls("btn btn-ghost"), ui::on_click([light_sig, pinned] {
                                                // Marks the theme as pinned before flipping the
                                                // palette.
                                                pinned.set(true);
                                                light_sig.set(!light_sig.peek());
                                            })},
                                           light ? "Dark" : "Light"))),
                err.empty() ? ui::none() : ui::div({ui::cls("welcome-error")}, err)));
}

// The setup screen replaces the whole page, settings panel included. Its `on_close` only resets
// the flag.
ui::Element Welcome::render() {
    if (show_setup.get()) {
        setup::SetupProps sp;
        sp.on_close = [this] { show_setup.set(false); };
        return ui::child<setup::Setup>(std::move(sp));
    }
    ui::Element panel;
    if (show_settings.get()) {
        components::settings_panel::SettingsPanelProps p;
        p.settings = props().settings;
        p.on_close = [this] { show_settings.set(false); };
        panel = ui::child<components::settings_panel::SettingsPanel>(std::move(p));
    }
    return ui::fragment({page(), std::move(panel)});
}

}  // namespace corvane::screens::welcome
