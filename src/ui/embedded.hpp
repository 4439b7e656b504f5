#pragma once
// Files embedded at build time (cmake/ui.cmake).
#include <string_view>

namespace ui::embedded {
std::string_view page_js();      // src/ui/page.js: applies patches, delegates events
std::string_view style_css();    // src/main/style.css: the stylesheet of every window
std::string_view theme_light();  // src/components/themes/InspiredGitHub.theme
std::string_view theme_dark();   // src/components/themes/base16-ocean.dark.theme
}  // namespace ui::embedded
