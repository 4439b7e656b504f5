#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "services/clients/git.hpp"
#include "services/clients/notify.hpp"
#include "support/support.hpp"

namespace notify = services::notify;
using services::graph::NodeStatus;

namespace {

// The sending half runs in a child process of its own: the session bus
// connection and libnotify's proxy are process-wide, so every case gets a
// fresh process pointed at its own private bus. The child is this very
// binary, started with CORVANE_NOTIFY_CHILD set; it raises the notification
// before gtest starts and exits once the showing has ended.
[[maybe_unused]] const bool kChildRan = [] {
    if (!std::getenv("CORVANE_NOTIFY_CHILD")) return false;
    const char* summary = std::getenv("CORVANE_NOTIFY_SUMMARY");
    const char* body = std::getenv("CORVANE_NOTIFY_BODY");
    auto started = std::chrono::steady_clock::now();
    notify::raise(summary ? summary : "", body ? body : "");
    auto returned = std::chrono::steady_clock::now() - started;
    std::printf("raise returned after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()));
    for (int i = 0; i < 1000 && notify::in_flight() > 0; ++i) g_usleep(10000);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(notify::in_flight() == 0 ? 0 : 3);
}();

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A helper server started with its own environment additions, its standard
// error discarded; killed and reaped when it goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env_add,
          bool capture_stdout) {
        gchar** envp = g_get_environ();
        for (const auto& [k, v] : env_add) envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        GError* error = nullptr;
        gint out = -1;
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
    ~Child() {
        if (out_ >= 0) close(out_);
        if (ok_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // The first line of its standard output, waiting at most `timeout_ms`.
    std::optional<std::string> first_line(int timeout_ms) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }

private:
    bool ok_ = false;
    GPid pid_ = 0;
    int out_ = -1;
    std::string error_;
};

// A session bus of our own, with no activatable services: nothing answers
// for notifications unless a test starts a server on it.
class PrivateBus {
public:
    PrivateBus() {
        support::write_file(
            dir_.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                dir_.str() +
                "</listen>\n  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                     "--print-address=1"},
            std::vector<std::pair<std::string, std::string>>{}, true);
        if (daemon_->ok()) address_ = daemon_->first_line(10000).value_or("");
    }
    const std::string& address() const { return address_; }

private:
    support::TempDir dir_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

support::Ran on_bus(const std::string& address, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DBUS_SESSION_BUS_ADDRESS=" + address});
    return support::run_sync(argv);
}

// Runs the sending child against the bus.
support::Ran raise_in_child(const std::string& address, const std::string& summary, const std::string& body) {
    return on_bus(address, {"CORVANE_NOTIFY_CHILD=1", "CORVANE_NOTIFY_SUMMARY=" + summary,
                            "CORVANE_NOTIFY_BODY=" + body, self_exe()});
}

const char kFailurePrefix[] = "desktop notification failed: ";

// ---- wording ----

TEST(NotifyMessage, Wording) {
    const std::string s120(120, 'x');
    const std::string u120 = [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "é";
        return s;
    }();
    struct Case {
        NodeStatus status;
        std::string text;
        std::string summary;
        std::string body;
    };
    std::vector<Case> cases = {
        {NodeStatus::Awaiting, "", "api needs you", "Commit is waiting for approval"},
        {NodeStatus::Awaiting, "  first line  \nsecond", "api needs you",
         "Commit is waiting for approval — first line"},
        {NodeStatus::Failed, "", "api failed", "Commit did not finish"},
        {NodeStatus::Failed, " \n\t\r\n\u00a0\u2003\n  push rejected \r\nhint: pull first", "api failed",
         "Commit: push rejected"},
        {NodeStatus::Failed, "\n \n", "api failed", "Commit did not finish"},
        {NodeStatus::Failed, s120, "api failed", "Commit: " + s120},
        {NodeStatus::Failed, s120 + "y", "api failed", "Commit: " + s120 + "…"},
        // Characters, not bytes, are counted.
        {NodeStatus::Failed, u120, "api failed", "Commit: " + u120},
        {NodeStatus::Failed, u120 + "ü tail", "api failed", "Commit: " + u120 + "…"},
        {NodeStatus::Done, "whatever", "api", "Commit"},
        {NodeStatus::Blocked, "", "api", "Commit"},
    };
    for (const auto& c : cases) {
        auto m = notify::message(c.status, "api", "Commit", c.text);
        EXPECT_EQ(m.summary, c.summary) << c.text;
        EXPECT_EQ(m.body, c.body) << c.text;
    }
}

// ---- focus ----

struct FakeWindow : notify::Window {
    bool v, m, f;
    FakeWindow(bool visible, bool minimised, bool focused) : v(visible), m(minimised), f(focused) {}
    bool visible() const override { return v; }
    bool minimised() const override { return m; }
    bool focused() const override { return f; }
};

TEST(NotifyFocus, OnlyAVisibleUnminimisedFocusedWindowCounts) {
    EXPECT_TRUE(notify::window_focused(FakeWindow(true, false, true)));
    EXPECT_FALSE(notify::window_focused(FakeWindow(true, false, false)));
    // A window keeps its focus flag when it is minimised or hidden; neither counts.
    EXPECT_FALSE(notify::window_focused(FakeWindow(true, true, true)));
    EXPECT_FALSE(notify::window_focused(FakeWindow(false, false, true)));
}

// ---- sending ----

class NotifyBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS unset): run under dbus-run-session";
        if (!bus_.emplace().address().size()) FAIL() << "the private dbus-daemon did not start";
    }
    std::optional<PrivateBus> bus_;
};

TEST_F(NotifyBus, ShownByTheNotificationServer) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (DISPLAY unset): the notification server needs one";
    const std::string addr = bus_->address();
    support::TempDir dir;
    support::write_file(dir.path() / "dunstrc", "[global]\n    monitor = 0\n    follow = none\n");
    Child dunst({"dunst", "-config", (dir.path() / "dunstrc").string()}, {{"DBUS_SESSION_BUS_ADDRESS", addr}}, false);
    ASSERT_TRUE(dunst.ok()) << dunst.error();
    ASSERT_TRUE(support::wait_until(
        [&] {
            return on_bus(addr, {"dunstctl", "count", "displayed"}).exit == 0;
        },
        10000))
        << "dunst did not come up on the private bus";

    const std::string summary = "api needs you";
    const std::string body = "Commit is waiting for approval — 3 files";
    auto child = raise_in_child(addr, summary, body);
    EXPECT_EQ(child.exit, 0) << child.err;
    EXPECT_EQ(child.err.find(kFailurePrefix), std::string::npos) << child.err;
    long long ms = -1;
    EXPECT_EQ(std::sscanf(child.out.c_str(), "raise returned after %lld ms", &ms), 1) << child.out;
    EXPECT_LT(ms, 1000) << "raise waited for the showing";

    // A shown notification enters dunst's history once it is closed.
    ASSERT_TRUE(support::wait_until(
        [&] {
            on_bus(addr, {"dunstctl", "close-all"});
            return base::text::trim(on_bus(addr, {"dunstctl", "count", "history"}).out) == "1";
        },
        10000))
        << "the notification never reached dunst";
    auto history = nlohmann::json::parse(on_bus(addr, {"dunstctl", "history"}).out, nullptr, false);
    ASSERT_TRUE(history.is_object()) << "dunstctl history did not print JSON";
    const auto& entries = history["data"][0];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["summary"]["data"], summary);
    EXPECT_EQ(entries[0]["body"]["data"], body);
}

TEST_F(NotifyBus, AMissingServerCostsOneLineOnStandardError) {
    auto child = raise_in_child(bus_->address(), "api failed", "Push: rejected");
    EXPECT_EQ(child.exit, 0) << child.err;
    std::vector<std::string> failures;
    std::size_t pos = 0;
    while ((pos = child.err.find(kFailurePrefix, pos)) != std::string::npos) {
        auto end = child.err.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "the line has no line feed: " << child.err;
        failures.push_back(child.err.substr(pos, end - pos));
        pos = end;
    }
    ASSERT_EQ(failures.size(), 1u) << child.err;
    EXPECT_GT(failures[0].size(), sizeof kFailurePrefix) << "no error text after the prefix";
    EXPECT_EQ(child.err.find(kFailurePrefix), 0u) << "other output before the line: " << child.err;
}

}  // namespace
