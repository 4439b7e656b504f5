// Desktop notices of the run driver, seen by a real notification server on
// a private session bus: a step that waits and a step that fails raise one
// each while the window is in the background, none while it is in front.
// libnotify's bus connection is process-wide, so this file has one case.
#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "services/clients/git.hpp"
#include "services/clients/notify.hpp"
#include "services/run/driver.hpp"
#include "support/board.hpp"
#include "support/support.hpp"

namespace driver = services::driver;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using services::graph::NodeStatus;

namespace {

// A helper daemon, killed and reaped when it goes.
class Daemon {
public:
    // Spawns argv through PATH without reaping, so the destructor can kill and wait; stderr is
    // discarded, and stdout is piped only when capture_stdout is set.
    Daemon(const std::vector<std::string>& argv, bool capture_stdout) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        gint out = -1;
        ok_ = g_spawn_async_with_pipes(
            nullptr, a.data(), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL |
                        (capture_stdout ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
            nullptr, nullptr, &pid_, nullptr, capture_stdout ? &out : nullptr, nullptr, nullptr);
        // out stays -1 when stdout is not captured, which the destructor checks before closing.
        out_ = out;
    }
    // SIGTERM, then waitpid to reap the child; reaping is left to this because of
    // G_SPAWN_DO_NOT_REAP_CHILD.
    ~Daemon() {
        if (out_ >= 0) close(out_);
        if (ok_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    // Reads one byte at a time between 100 ms polls until a newline, returning the line without
    // it; on timeout or end of stream it returns empty and drops any partial line.
    std::string first_line(int timeout_ms) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

private:
    bool ok_ = false;
    GPid pid_ = 0;
    int out_ = -1;
};

// Only stdout is returned; the exit code is not looked at.
std::string dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_sync(argv).out;
}

// (summary, body) of every notification dunst has shown, once closed.
std::vector<std::pair<std::string, std::string>> shown(std::size_t expect) {
    std::vector<std::pair<std::string, std::string>> out;
    // Closes everything shown again and again, so late notices move into history too, until the
    // history count equals expect, for up to 5 s; the result of the wait is not checked.
    support::wait_until(
        [&] {
            dunstctl({"close-all"});
            return base::text::trim(dunstctl({"count", "history"})) == std::to_string(expect);
        },
        5000);
    // Parsed without exceptions: unparsable output gives an empty list.
    auto history = nlohmann::json::parse(dunstctl({"history"}), nullptr, false);
    if (!history.is_object()) return out;
    for (const auto& e : history["data"][0])
        out.emplace_back(e["summary"]["data"].get<std::string>(), e["body"]["data"].get<std::string>());
    return out;
}

// A run_script node with the given command, gated or not.
NodeDef script(const std::string& id, const std::string& command, bool gated) {
    NodeDef n = NodeDef::from_catalogue(id, "run_script");
    n.config["command"] = command;
    n.gated = gated;
    return n;
}

TEST(DriverNotices, OnlyWhileTheWindowIsInTheBackground) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs a session bus and a display: run under xvfb-run dbus-run-session";
    support::IsolatedEnv env;
    support::TempRepo repo;
    support::TempDir bus_dir;
    // A session bus listening on a socket in the temporary folder, with a policy that allows every
    // send and name.
    support::write_file(bus_dir.path() / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                            bus_dir.str() +
                            "</listen>\n  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // --print-address=1 writes the address to stdout, which first_line reads.
    Daemon bus(
        {"dbus-daemon", "--config-file=" + (bus_dir.path() / "bus.conf").string(), "--nofork", "--print-address=1"},
        true);
    ASSERT_TRUE(bus.ok());
    std::string address = bus.first_line(10000);
    ASSERT_FALSE(address.empty()) << "the private dbus-daemon did not start";
    // Before the first notice: the process connects to this bus only.
    env.set("DBUS_SESSION_BUS_ADDRESS", address);
    support::write_file(bus_dir.path() / "dunstrc", "[global]\n    monitor = 0\n    follow = none\n");
    Daemon dunst({"dunst", "-config", (bus_dir.path() / "dunstrc").string()}, false);
    ASSERT_TRUE(dunst.ok());
    // dunstctl exits 0 only once dunst answers on the private bus.
    ASSERT_TRUE(support::wait_until(
        [&] {
            return support::run_sync({"dunstctl", "count", "displayed"}).exit == 0;
        },
        10000))
        << "dunst did not come up on the private bus";

    FlowDef f;
    f.id = "small";
    f.label = "Small";
    // The gated deploy should raise the "needs you" notice and the failing check the "failed"
    // notice.
    f.node = {script("deploy", "true", true), script("check", "echo 'smoke test failed' >&2; exit 1", false)};
    FlowBook book;
    book.flow.push_back(f);
    // Notices are titled with the repository folder's name.
    const std::string name = repo.path().filename().string();

    // The front pass comes first: it leaves the history empty, so the background pass counts only
    // its own two.
    for (bool in_front : {true, false}) {
        support::Board board;
        board.window->in_front = in_front;
        auto key = board.start(book, repo.dir(), "small");
        // Approves deploy; check then runs without a gate and fails.
        ASSERT_TRUE(board.approve_all(key));
        ASSERT_EQ(board.status(key, "check"), NodeStatus::Failed);
        // Waits for pending sends so the history is not read before the notices reach dunst.
        ASSERT_TRUE(support::wait_until([] { return services::notify::in_flight() == 0; }));
        auto seen = shown(in_front ? 0 : 2);
        if (in_front) {
            EXPECT_TRUE(seen.empty()) << seen.size() << " notices while the window was in front";
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        // Newest first.
        EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{
                               name + " failed", "Run a script: `echo 'smoke test failed' >&2; exit 1` failed."}));
        EXPECT_EQ(seen[1],
                  (std::pair<std::string, std::string>{name + " needs you", "Run a script is waiting for approval"}));
    }
}

}  // namespace
