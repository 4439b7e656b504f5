#pragma once
// One open pull request at a glance: number, title, size, commits, the
// state of its checks and a link to it.
#include <string_view>

#include "services/clients/probe.hpp"
#include "ui/ui.hpp"

namespace corvane::components::pr_card {

struct PrCardProps {
    services::probe::PrBrief pr;

    bool operator==(const PrCardProps&) const = default;
};

class PrCard : public ui::ComponentOf<PrCardProps> {
public:
    ui::Element render() override;
};

// Label and class word of a checks state.
std::string_view checks_label(services::probe::ChecksState s);
std::string_view checks_word(services::probe::ChecksState s);

// Whether an address may become a link target: http or https only, so a
// title or address from a forge never runs script or opens a local file.
bool is_web_link(std::string_view url);

}  // namespace corvane::components::pr_card
