/*
 * Builds a folder window's screen: a top bar with the brand, the folder path decoded for display
 * and a button that calls on_change_workspace, over a body naming the folder and saying its
 * workspace is not available.
 */
#include "main/workspace_placeholder.hpp"

#include "screens/welcome/welcome.hpp"
#include "services/clients/git.hpp"

namespace corvane {

ui::Element WorkspacePlaceholder::render() {
    const auto& path = props().workspace;
    // The callback is captured by value in the click handler.
    auto back = props().on_change_workspace;
    return ui::div(
        {ui::cls("screen")},
        ui::div({ui::cls("topbar")}, ui::span({ui::cls("topbar-brand")}, "Corvane"),
                ui::div({ui::cls("topbar-title")}, ui::span({ui::cls("topbar-path")}, services::git::decode_lossy(path))),
                ui::div({ui::cls("topbar-right")},
                        ui::button({ui::cls("btn"), ui::on_click([back] { back(); })}, "Welcome screen"))),
        ui::div({ui::cls("body")},
                ui::div({ui::cls("placeholder")},
                        ui::div({ui::cls("placeholder-title")}, screens::welcome::folder_name(path)),
                        ui::div({ui::cls("placeholder-sub")}, "The workspace of this folder is not available yet."))));
}

}  // namespace corvane
