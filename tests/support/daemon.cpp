/*
 * Runs helper processes for the notification tests and stops them along with their owners. Daemon
 * spawns a child through GLib with added environment variables and an optional standard-output
 * pipe. PrivateBus runs dbus-daemon from a config in its own temp folder and reads the bus address
 * from the first line of its output. NotificationServer and on_bus point dunst and dunstctl at
 * that address.
 */
#include "support/daemon.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace support {

Daemon::Daemon(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env_add,
               bool capture_stdout) {
    gchar** envp = g_get_environ();
    for (const auto& [k, v] : env_add) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    GError* error = nullptr;
    gint out = -1;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the destructor's waitpid to reap, and the
    // argument pointers only need to live through this call.
    ok_ = g_spawn_async_with_pipes(
        nullptr, a.data(), envp,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL |
                    (capture_stdout ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
        nullptr, nullptr, &pid_, nullptr, capture_stdout ? &out : nullptr, nullptr, &error);
    g_strfreev(envp);
    if (!ok_) {
        error_ = error ? error->message : "spawn failed";
        if (error) g_error_free(error);
    }
    out_ = out;
}

Daemon::~Daemon() {
    if (out_ >= 0) close(out_);
    if (ok_) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> Daemon::first_line(int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each read takes one byte, so nothing past the newline is taken from the pipe. Polls of
        // at most 100 ms keep the deadline checked, and end of output or a read error gives
        // nullopt.
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(out_, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

PrivateBus::PrivateBus() {
    write_file(dir_.path() / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                   dir_.str() +
                   "</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // --nofork keeps the bus as the spawned process, so the Daemon's SIGTERM reaches it.
    // --print-address=1 writes the address to the captured standard output.
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                 "--print-address=1"},
        std::vector<std::pair<std::string, std::string>>{}, true);
    if (daemon_->ok()) address_ = daemon_->first_line(10000).value_or("");
}

Ran on_bus(const std::string& address, std::vector<std::string> argv) {
    // For example, {"dunstctl","count","displayed"} runs as env DBUS_SESSION_BUS_ADDRESS=<address>
    // dunstctl count displayed.
    argv.insert(argv.begin(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + address});
    return run_sync(argv);
}

std::vector<std::string> NotificationServer::argv(const PrivateBus& bus) {
    write_file(bus.dir() / "dunstrc", "[global]\n    monitor = 0\n    follow = none\n");
    return {"dunst", "-config", (bus.dir() / "dunstrc").string()};
}

// address_ is declared before daemon_, so it is set first, and argv writes dunstrc into the bus
// folder before dunst starts.
NotificationServer::NotificationServer(const PrivateBus& bus)
    : address_(bus.address()), daemon_(argv(bus), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, false) {}

bool NotificationServer::ready(unsigned timeout_ms) const {
    return wait_until([&] { return on_bus(address_, {"dunstctl", "count", "displayed"}).exit == 0; }, timeout_ms);
}

}  // namespace support
