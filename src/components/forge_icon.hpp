#pragma once
// The small mark of a repository's forge, drawn inline as SVG in the current
// text colour, with the forge's name as its tooltip.
#include <cstdint>

#include "services/clients/forge.hpp"
#include "ui/ui.hpp"

namespace corvane::components::forge_icon {

struct ForgeIconProps {
    services::forge::Forge forge;
    std::uint32_t size = 14;

    bool operator==(const ForgeIconProps&) const = default;
};

class ForgeIcon : public ui::ComponentOf<ForgeIconProps> {
public:
    ui::Element render() override;
};

// The mark alone (the span and its svg); the component renders this.
ui::Element forge_mark(const services::forge::Forge& forge, std::uint32_t size);

}  // namespace corvane::components::forge_icon
