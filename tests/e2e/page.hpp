#pragma once
// Helpers the window suites share: shell quoting for fixture commands, the
// folder screenshots go to, and reading and clicking the page by its text.
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/support.hpp"
#include "support/webdriver.hpp"

namespace e2e {

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// $CORVANE_ARTIFACTS, or the build folder's "artifacts" when it is unset.
inline std::filesystem::path artifacts_dir() {
    const char* own = std::getenv("CORVANE_ARTIFACTS");
    std::filesystem::path dir =
        own && *own ? std::filesystem::path(own) : std::filesystem::path(CORVANE_BUILD_DIR) / "artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// The text of the first element matching `css`, or "<none: css>".
inline std::string text_of(support::WebDriver& driver, const std::string& css) {
    auto v = driver.execute("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                            nlohmann::json::array({css}));
    return v.is_string() ? v.get<std::string>() : "<none: " + css + ">";
}

// Clicks the element among `css` whose text is `label`, waiting up to 10 s
// for one to appear.
inline bool click_text(support::WebDriver& driver, const std::string& css, const std::string& label) {
    return support::wait_until(
        [&] {
            for (auto& e : driver.find_all(css))
                if (driver.property(e, "textContent") == label) return driver.click(e);
            return false;
        },
        10000);
}

}  // namespace e2e
