#pragma once
// The root component of every window: the window's folder, its copy of the
// model settings and its palette. It injects the stylesheet, keeps the body
// class in step with the palette, follows the desktop's preference until the
// user pins it, and shows the welcome screen or the folder's workspace.
#include <optional>
#include <string>

#include "services/model/store.hpp"
#include "ui/ui.hpp"

namespace corvane {

struct WindowRootProps {
    std::optional<std::string> folder;  // absent: the welcome screen
    unsigned palette_poll_ms = 2000;    // how often the desktop's palette is asked

    bool operator==(const WindowRootProps&) const = default;
};

class WindowRoot : public ui::ComponentOf<WindowRootProps> {
    ui::Signal<std::optional<std::string>> folder{props().folder};
    ui::Signal<services::store::LlmConfig> settings{services::store::load_settings()};
    ui::Signal<bool> light{ui::desktop_is_light()};
    ui::Signal<bool> theme_pinned{false};

public:
    WindowRoot();
    ui::Element render() override;

private:
    runtime::Task<void> poll_palette();
    void change_workspace();
};

// The script that adds the stylesheet to the page once (element "cv-css").
std::string stylesheet_script(std::string_view sheet);
// The script that replaces the body's classes: "light" or none.
std::string body_class_script(bool light);

}  // namespace corvane
