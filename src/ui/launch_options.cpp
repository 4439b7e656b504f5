/*
 * Builds launch options from the command line: only an exact --automation argument sets a flag.
 */
#include <string_view>

#include "ui/window.hpp"

namespace ui {

LaunchOptions LaunchOptions::from_args(int argc, char** argv) {
    LaunchOptions o;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") o.automation = true;
    return o;
}

}  // namespace ui
