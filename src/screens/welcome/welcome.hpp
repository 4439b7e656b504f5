#pragma once
// The screen of a window without a folder: open a folder of repositories
// (picker or recent list), forget recent folders, reach the model-provider
// panel, switch the palette by hand. Opening a folder opens a new window.
#include <string>

#include "services/model/store.hpp"
#include "ui/ui.hpp"

namespace corvane::screens::welcome {

struct WelcomeProps {
    ui::Signal<services::store::LlmConfig> settings;
    ui::Signal<bool> light;
    ui::Signal<bool> theme_pinned;
    // Opens a window on the folder.
    ui::Callback<void(std::string)> on_open_window;

    bool operator==(const WelcomeProps&) const = default;
};

class Welcome : public ui::ComponentOf<WelcomeProps> {
    ui::Signal<services::store::Registry> registry{services::store::load_registry()};
    ui::Signal<bool> show_settings{false};
    ui::Signal<bool> show_setup{false};
    ui::Signal<std::string> error{std::string()};

public:
    ui::Element render() override;

private:
    ui::Element page();
    ui::Element recent_row(const std::string& path);
    runtime::Task<void> pick_and_open();
};

// Opens the folder through `open_window` when it holds git repositories,
// after moving it to the front of the recent list (saved); otherwise sets `error`.
void open_folder(std::string path, ui::Signal<services::store::Registry> registry, ui::Signal<std::string> error,
                 const ui::Callback<void(std::string)>& open_window);

}  // namespace corvane::screens::welcome
