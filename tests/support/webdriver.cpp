/*
 * Drives WebKitWebDriver over its HTTP protocol for the end-to-end tests. start spawns the driver
 * in its own process group with its output sent to a log file, polls /status until it answers,
 * then opens a session whose capabilities tell the driver to launch the program. Every later
 * command goes through call, which sends one request through http to the same loopback port and
 * keeps the last failure text in last_error_; session_path prefixes each command with the session
 * id kept since start. Teardown runs in the destructor: quit ends the session, then the driver's
 * whole process group is terminated. end_session also stops processes that still show a window
 * whose name starts with Corvane.
 */
#include "support/webdriver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>

#include <fstream>

#include "support/support.hpp"

// Declared so posix_spawnp hands this process's own environment to the driver, and through it to
// the program.
extern char** environ;

namespace support {

namespace {

// The W3C WebDriver key for element references: replies carry ids under it, and hover sends one
// back under it as its origin.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA. Returning
// the full size*n tells curl every byte was taken; a smaller count would make curl abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One HTTP exchange with the driver on the loopback interface.
bool http(const std::string& method, const std::string& url, const std::string& body, long timeout_s,
          std::string& reply, std::string& error) {
    CURL* c = curl_easy_init();
    if (!c) {
        error = "curl_easy_init failed";
        return false;
    }
    // Every request, GET included, declares a JSON body. The header list must live until
    // curl_easy_perform returns, so it is freed only after it.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // A proxy set in the environment is bypassed, so these loopback requests go straight to the
    // driver.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Limit in seconds for the whole transfer; a hanging driver yields a curl timeout error
    // instead of blocking the test.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    // Only POST carries a body; GET and DELETE are sent without one.
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // Only transport failures count here: an HTTP error status still returns true with its body in
    // reply, and call reads the WebDriver error from that JSON.
    if (rc != CURLE_OK) {
        error = curl_easy_strerror(rc);
        return false;
    }
    return true;
}

// Empty when the value is not an object holding the element key, which find and find_all treat as
// no element.
std::string element_id(const nlohmann::json& v) {
    if (v.is_object() && v.contains(kElementKey)) return v[kElementKey].get<std::string>();
    return "";
}

}  // namespace

std::unique_ptr<WebDriver> WebDriver::start(const std::string& binary, std::vector<std::string> args,
                                            std::string* error, unsigned timeout_ms) {
    // Returning through fail destroys d; once pid_ is set, its destructor also stops the spawned
    // driver, so a failed start leaves it running on no path.
    auto fail = [&](const std::string& why) -> std::unique_ptr<WebDriver> {
        if (error) *error = why;
        return nullptr;
    };
    std::unique_ptr<WebDriver> d(new WebDriver);
    d->port_ = free_port();
    std::string port_arg = "--port=" + std::to_string(d->port_);
    std::string host_arg = "--host=127.0.0.1";
    // posix_spawnp takes mutable char pointers; argv[0] is the program name and the list ends with
    // the required null.
    std::vector<char*> argv{const_cast<char*>("WebKitWebDriver"), port_arg.data(), host_arg.data(), nullptr};
    pid_t pid = -1;
    // Its own process group, so the app and its web processes go with it at the
    // end; and not our stdout, which a leftover child would hold open for ctest.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child lead a new group whose id equals its pid, which the destructor
    // relies on with kill(-pid_).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log =
        (std::filesystem::temp_directory_path() / ("webdriver-" + std::to_string(d->port_) + ".log")).string();
    // The driver's stdout goes to webdriver-<port>.log in the temp directory and stderr is
    // duplicated onto it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid, "WebKitWebDriver", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A nonzero rc means the spawn failed; pid_ is still -1, so the destructor sends no signal.
    if (rc != 0) return fail("could not start WebKitWebDriver");
    d->pid_ = pid;

    // The driver listens once it answers /status.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    std::string base = "http://127.0.0.1:" + std::to_string(d->port_);
    // Example: timeout_ms 60000 sets the deadline 60 s ahead; each /status try may take up to 5 s,
    // tries are 20 ms apart, and the last curl error is reported on timeout.
    for (;;) {
        std::string reply, err;
        if (http("GET", base + "/status", "", 5, reply, err)) break;
        if (g_get_monotonic_time() > deadline) return fail("WebKitWebDriver did not answer: " + err);
        g_usleep(20000);
    }

    // The program gets --automation first, followed by the caller's args.
    std::vector<std::string> all{"--automation"};
    all.insert(all.end(), args.begin(), args.end());
    nlohmann::json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", all}}}}}}}};
    // Creating the session launches the program, so it gets at least 10 s: 60000 ms gives 60 s,
    // 5000 ms gives 10.
    auto v = d->call("POST", "/session", caps, std::max<long>(10, timeout_ms / 1000));
    if (!v || !v->is_object() || !v->contains("sessionId")) return fail("no session: " + d->last_error_);
    d->session_ = (*v)["sessionId"].get<std::string>();
    if (v->contains("capabilities")) d->capabilities_ = (*v)["capabilities"];
    return d;
}

// Ends the session while the driver still runs, then sends SIGTERM to its group, polls up to 200
// times 10 ms apart (about 2 s), and falls back to SIGKILL with a blocking wait.
WebDriver::~WebDriver() {
    quit();
    // Saved because pid_ becomes -1 once the driver is reaped, and the last kill still needs the
    // group id.
    pid_t pgid = pid_;
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            g_usleep(10000);
        }
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        kill(-pgid, SIGKILL);  // whatever of the group outlived the driver
    }
}

std::optional<nlohmann::json> WebDriver::call(const std::string& method, const std::string& path,
                                              const nlohmann::json& body, long timeout_s) {
    std::string reply, err;
    // With no body, POST still sends {} so the driver receives a JSON object; other methods send
    // nothing.
    std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
    if (!http(method, "http://127.0.0.1:" + std::to_string(port_) + path, text, timeout_s, reply, err)) {
        last_error_ = err;
        return std::nullopt;
    }
    // Parsed without exceptions: invalid JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        last_error_ = "bad reply: " + reply;
        return std::nullopt;
    }
    // A missing value yields null, which still counts as success; most commands only test
    // has_value.
    auto v = j.value("value", nlohmann::json());
    // An error reply carries an object with error and message inside value; both are joined into
    // last_error_.
    if (v.is_object() && v.contains("error")) {
        last_error_ = v.value("error", "") + ": " + v.value("message", "");
        return std::nullopt;
    }
    return v;
}

std::string WebDriver::session_path(const std::string& rest) const { return "/session/" + session_ + rest; }

std::optional<std::string> WebDriver::find(const std::string& css) {
    nlohmann::json body = {{"using", "css selector"}, {"value", css}};
    auto v = call("POST", session_path("/element"), body);
    if (!v) return std::nullopt;
    std::string id = element_id(*v);
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

std::vector<std::string> WebDriver::find_all(const std::string& css) {
    nlohmann::json body = {{"using", "css selector"}, {"value", css}};
    std::vector<std::string> out;
    auto v = call("POST", session_path("/elements"), body);
    if (!v || !v->is_array()) return out;
    for (auto& e : *v)
        if (auto id = element_id(e); !id.empty()) out.push_back(id);
    return out;
}

// find is tried at once, then every 20 ms, so a timeout of 0 still makes one attempt.
std::optional<std::string> WebDriver::wait_for(const std::string& css, unsigned timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        if (auto e = find(css)) return e;
        if (g_get_monotonic_time() > deadline) return std::nullopt;
        g_usleep(20000);
    }
}

bool WebDriver::wait_until(const std::string& script, unsigned timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    for (;;) {
        // Only a JSON boolean true ends the wait; a truthy number or string does not, and a failed
        // script gives null and keeps polling.
        if (execute(script) == true) return true;
        if (g_get_monotonic_time() > deadline) return false;
        g_usleep(20000);
    }
}

bool WebDriver::click(const std::string& el) {
    return call("POST", session_path("/element/" + el + "/click"), nlohmann::json::object()).has_value();
}

bool WebDriver::hover(const std::string& el) {
    // A single zero-duration pointerMove with the element as origin and offset 0,0; no button
    // action follows.
    nlohmann::json move = {
        {"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, el}}}, {"x", 0}, {"y", 0}};
    nlohmann::json pointer = {{"type", "pointer"},
                              {"id", "mouse"},
                              {"parameters", {{"pointerType", "mouse"}}},
                              {"actions", nlohmann::json::array({move})}};
    nlohmann::json body = {{"actions", nlohmann::json::array({pointer})}};
    return call("POST", session_path("/actions"), body).has_value();
}

bool WebDriver::send_keys(const std::string& el, const std::string& text) {
    nlohmann::json body = {{"text", text}};
    return call("POST", session_path("/element/" + el + "/value"), body).has_value();
}

bool WebDriver::clear(const std::string& el) {
    return call("POST", session_path("/element/" + el + "/clear"), nlohmann::json::object()).has_value();
}

std::string WebDriver::text(const std::string& el) {
    auto v = call("GET", session_path("/element/" + el + "/text"));
    return v && v->is_string() ? v->get<std::string>() : "";
}

std::optional<std::string> WebDriver::attribute(const std::string& el, const std::string& name) {
    auto v = call("GET", session_path("/element/" + el + "/attribute/" + name));
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

nlohmann::json WebDriver::property(const std::string& el, const std::string& name) {
    auto v = call("GET", session_path("/element/" + el + "/property/" + name));
    return v ? *v : nlohmann::json();
}

nlohmann::json WebDriver::execute(const std::string& script, nlohmann::json args) {
    nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
    auto v = call("POST", session_path("/execute/sync"), body);
    return v ? *v : nlohmann::json();
}

bool WebDriver::screenshot(const std::string& png_path) {
    auto v = call("GET", session_path("/screenshot"));
    if (!v || !v->is_string()) return false;
    gsize len = 0;
    // The driver returns the PNG as base64; false means the reply was not a string or writing the
    // file failed.
    guchar* data = g_base64_decode(v->get<std::string>().c_str(), &len);
    std::ofstream out(png_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
    g_free(data);
    return static_cast<bool>(out);
}

std::string WebDriver::title() {
    auto v = call("GET", session_path("/title"));
    return v && v->is_string() ? v->get<std::string>() : "";
}

std::string WebDriver::window_handle() {
    auto v = call("GET", session_path("/window"));
    return v && v->is_string() ? v->get<std::string>() : "";
}

std::vector<std::string> WebDriver::window_handles() {
    std::vector<std::string> out;
    auto v = call("GET", session_path("/window/handles"));
    if (v && v->is_array())
        for (auto& h : *v) out.push_back(h.get<std::string>());
    return out;
}

bool WebDriver::switch_to_window(const std::string& handle) {
    nlohmann::json body = {{"handle", handle}};
    return call("POST", session_path("/window"), body).has_value();
}

bool WebDriver::close_window() { return call("DELETE", session_path("/window")).has_value(); }

void WebDriver::quit() {
    // Without a session there is nothing to end, so the destructor's quit after an explicit one
    // does nothing.
    if (session_.empty()) return;
    call("DELETE", "/session/" + session_, nullptr, 20);
    // Cleared even when DELETE fails, so the session is never ended twice.
    session_.clear();
}

namespace {

bool process_running(int pid) {
    // In /proc/<pid>/stat the state letter sits two characters past the last ')', which is
    // searched from the end because the command name may contain ')'. A missing file or state Z
    // counts as not running.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void stop_process(int pid) {
    // Lets the process exit by itself first, then asks with SIGTERM, then forces SIGKILL, checking
    // after each step with a 3000 limit.
    if (wait_until([&] { return !process_running(pid); }, 3000)) return;
    kill(pid, SIGTERM);
    if (wait_until([&] { return !process_running(pid); }, 3000)) return;
    kill(pid, SIGKILL);
    wait_until([&] { return !process_running(pid); }, 3000);
}

}  // namespace

void end_session(std::unique_ptr<WebDriver>& driver) {
    if (!driver) return;
    std::vector<int> pids;
    // xdotool prints the pid of each window whose name matches ^Corvane, one per line.
    std::string out = sh("xdotool search --name '^Corvane' getwindowpid %@", "", false).out, line;
    // The added newline makes the last line, which may lack one, parse like the others.
    out += '\n';
    for (char ch : out) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        // atoi gives 0 for an empty or non-numeric line, which pid > 1 drops; a process with
        // several windows is kept once.
        if (int pid = std::atoi(line.c_str()); pid > 1 && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
        line.clear();
    }
    // The driver goes first; only then are the listed processes, which may have outlived it,
    // stopped one at a time.
    driver.reset();
    for (int pid : pids) stop_process(pid);
}

}  // namespace support
