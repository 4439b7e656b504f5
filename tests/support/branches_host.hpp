#pragma once
// The branches panel under a host whose listing and busy mark change, as the
// workspace's do (the panel's tests and the list benchmark).
#include <optional>
#include <string>
#include <utility>

#include "components/branches_panel.hpp"
#include "ui/ui.hpp"

namespace support {

struct BranchesHostProps {
    ui::Signal<corvane::components::branches_panel::SharedBranchRows> list;
    ui::Signal<std::optional<std::string>> busy;
    bool operator==(const BranchesHostProps&) const = default;
};

class BranchesHost : public ui::ComponentOf<BranchesHostProps> {
public:
    ui::Element render() override {
        corvane::components::branches_panel::BranchesPanelProps p;
        p.repo = "widgets";
        p.branches = props().list.get();
        p.busy = props().busy.get();
        p.on_close = [] {};
        p.on_delete = [](std::string, bool) {};
        p.on_create_pr = [](std::string) {};
        return ui::keyed<corvane::components::branches_panel::BranchesPanel>("/home/someone/work/widgets",
                                                                            std::move(p));
    }
};

}  // namespace support
