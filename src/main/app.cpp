#include "main/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "main/logging.hpp"
#include "runtime/async.hpp"
#include "services/clients/env.hpp"

namespace corvane {

namespace {

// The per-user local data folder, as the platform defines it; empty when
// there is none.
std::filesystem::path local_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local" / "share";
    return {};
}

}  // namespace

ui::WindowConfig window_config(std::string title) {
    ui::WindowConfig c;
    c.title = std::move(title);
    c.width = 1240;
    c.height = 820;
    auto base = local_data_dir();
    c.data_dir = ((base.empty() ? std::filesystem::path(".") : base) / "Corvane").string();
    return c;
}

void open_in_new_window(std::string folder) {
    ui::Window* here = ui::current_window();
    if (!here) return;
    std::string name = base::text::display_name(folder);
    WindowRootProps props;
    props.folder = std::move(folder);
    auto root = ui::child<WindowRoot>(std::move(props));
    here->open_window(std::move(root), window_config(fmt::format("{} — {}", kAppTitle, name)));
}

ui::Element App::render() { return ui::child<WindowRoot>(WindowRootProps{}); }

int main(int argc, char** argv) {
    // The login shells answer while the window is being made; until then
    // children and blocking jobs wait (see runtime::hold_environment).
    runtime::hold_environment();
    services::env::adopt_login_in_background([] { runtime::release_environment(); });
    logging::init();
    auto options = ui::LaunchOptions::from_args(argc, argv);
    return ui::launch(window_config(kAppTitle), ui::child<App>(), options);
}

}  // namespace corvane
