#pragma once
// What a folder's window shows until its workspace screen exists: the
// folder, and the way back to the welcome screen. Its props are the ones the
// workspace takes.
#include <string>

#include "services/model/store.hpp"
#include "ui/ui.hpp"

namespace corvane {

struct WorkspacePlaceholderProps {
    std::string workspace;
    ui::Signal<services::store::LlmConfig> settings;
    ui::Signal<bool> light;
    ui::Signal<bool> theme_pinned;
    ui::Callback<void()> on_change_workspace;

    bool operator==(const WorkspacePlaceholderProps&) const = default;
};

class WorkspacePlaceholder : public ui::ComponentOf<WorkspacePlaceholderProps> {
public:
    ui::Element render() override;
};

}  // namespace corvane
