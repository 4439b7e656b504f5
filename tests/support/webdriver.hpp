#pragma once
// A small W3C WebDriver client for end-to-end tests of the real windows.
// It starts WebKitWebDriver on a free loopback port and opens a session that
// launches the program with "--automation" (plus the given arguments); the
// program inherits this process's environment (use support::IsolatedEnv).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace support {

class WebDriver {
public:
    // Null when the driver or the session could not be started; `error` says why.
    static std::unique_ptr<WebDriver> start(const std::string& binary, std::vector<std::string> args = {},
                                            std::string* error = nullptr, unsigned timeout_ms = 60000);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Element references are the driver's ids; empty/nothing when not found.
    std::optional<std::string> find(const std::string& css);
    std::vector<std::string> find_all(const std::string& css);
    // Polls until an element matches (or the time runs out).
    std::optional<std::string> wait_for(const std::string& css, unsigned timeout_ms = 10000);
    // Polls until a script's result is true.
    bool wait_until(const std::string& script, unsigned timeout_ms = 10000);

    bool click(const std::string& element);
    // Moves the pointer to the element's centre, without a click.
    bool hover(const std::string& element);
    bool send_keys(const std::string& element, const std::string& text);
    bool clear(const std::string& element);
    std::string text(const std::string& element);
    std::optional<std::string> attribute(const std::string& element, const std::string& name);
    nlohmann::json property(const std::string& element, const std::string& name);

    // Runs a function body ("return ...;"), synchronously; arguments as JSON.
    nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
    // The current window as a PNG file.
    bool screenshot(const std::string& png_path);

    std::string title();
    std::string window_handle();
    std::vector<std::string> window_handles();
    bool switch_to_window(const std::string& handle);
    bool close_window();

    // Ends the session (the program is stopped by the driver).
    void quit();

    // The last failed command's error text.
    const std::string& last_error() const { return last_error_; }
    // What the new session answered about the program (browserName, browserVersion, ...).
    const nlohmann::json& capabilities() const { return capabilities_; }

private:
    WebDriver() = default;
    // A command; the reply's "value", or nothing on an error (last_error_ set).
    std::optional<nlohmann::json> call(const std::string& method, const std::string& path,
                                       const nlohmann::json& body = nullptr, long timeout_s = 60);
    std::string session_path(const std::string& rest) const;

    int pid_ = -1;
    int port_ = 0;
    std::string session_;
    std::string last_error_;
    nlohmann::json capabilities_ = nlohmann::json::object();
};

// Ends the session, then stops every process that shows one of the program's
// windows: windows it opened itself can keep it alive (and ctest's output
// pipe open) after the session ends.
void end_session(std::unique_ptr<WebDriver>& driver);

}  // namespace support
