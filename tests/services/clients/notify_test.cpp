/*
 * Tests the desktop notification client in three parts: the summary and body that
 * `notify::message` builds for each node status, the rule in `notify::window_focused`, and real
 * sending over a private D-Bus daemon. Sending runs in a child copy of this binary. The
 * `NotifyBus` fixture starts the bus, `raise_in_child` launches the child with the
 * `CORVANE_NOTIFY_*` variables, and the `kChildRan` initializer raises the notification before
 * gtest starts. The child reports how long `raise` took on stdout and any failure on stderr. The
 * parent tests then check that output, the exit code, and what the notification server recorded.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "services/clients/git.hpp"
#include "services/clients/notify.hpp"
#include "support/daemon.hpp"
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
    // Returns false in the ordinary test process, so that process goes on to run gtest as usual.
    if (!std::getenv("CORVANE_NOTIFY_CHILD")) return false;
    const char* summary = std::getenv("CORVANE_NOTIFY_SUMMARY");
    const char* body = std::getenv("CORVANE_NOTIFY_BODY");
    // The time is measured around `raise` alone; the parent test needs it to show that `raise`
    // does not block until the notification is shown.
    auto started = std::chrono::steady_clock::now();
    notify::raise(summary ? summary : "", body ? body : "");
    auto returned = std::chrono::steady_clock::now() - started;
    std::printf("raise returned after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(returned).count()));
    // Waits for outstanding sends for at most 1000 polls of 10 ms each, so about ten seconds, and
    // stops as soon as `in_flight` reaches zero.
    for (int i = 0; i < 1000 && notify::in_flight() > 0; ++i) g_usleep(10000);
    // `_exit` does not flush stdio buffers, so the output the parent parses has to be flushed by
    // hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    // `_exit` skips static destructors and gtest's `main`. Exit code 3 means a send was still
    // pending when the wait ran out.
    _exit(notify::in_flight() == 0 ? 0 : 3);
}();

std::string self_exe() {
    char buf[4096];
    // `readlink` writes no terminating NUL, so the string is built from the returned length. One
    // byte is held back from the buffer, and a failure gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

using support::on_bus;

// Runs the sending child against the bus.
support::Ran raise_in_child(const std::string& address, const std::string& summary, const std::string& body) {
    // Passes the three variables the child reads at start-up, followed by the path of this binary
    // as the command to run.
    return on_bus(address, {"CORVANE_NOTIFY_CHILD=1", "CORVANE_NOTIFY_SUMMARY=" + summary,
                            "CORVANE_NOTIFY_BODY=" + body, self_exe()});
}

// The failure tests search the child's stderr for this prefix.
const char kFailurePrefix[] = "desktop notification failed: ";

// ---- wording ----

TEST(NotifyMessage, Wording) {
    // `s120` holds 120 one-byte characters. `u120` holds 120 copies of "é", which is 240 bytes in
    // UTF-8 but still 120 characters, so the cutoff must count characters.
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
    // Awaiting joins its text with " — " and Failed with ": ", using the first non-blank line
    // after trimming; non-breaking and em spaces also count as blank. Text over 120 characters is
    // cut to 120 and gets "…". Done and Blocked ignore the text, and their summary is the bare
    // name.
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
    // Hold the visible, minimised and focused answers given to the constructor.
    bool v, m, f;
    FakeWindow(bool visible, bool minimised, bool focused) : v(visible), m(minimised), f(focused) {}
    bool visible() const override { return v; }
    bool minimised() const override { return m; }
    bool focused() const override { return f; }
};

// Of the four combinations tried, only visible, not minimised and focused gives true.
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
        // Without a session bus address the sending tests are skipped rather than failed.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS unset): run under dbus-run-session";
        // `emplace` builds the private bus here, so each test gets its own. An empty address means
        // the daemon never came up.
        if (!bus_.emplace().address().size()) FAIL() << "the private dbus-daemon did not start";
    }
    std::optional<support::PrivateBus> bus_;
};

TEST_F(NotifyBus, ShownByTheNotificationServer) {
    // dunst is the notification server used here, and it needs a display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (DISPLAY unset): the notification server needs one";
    const std::string addr = bus_->address();
    support::NotificationServer dunst(*bus_);
    ASSERT_TRUE(dunst.ok()) << dunst.error();
    ASSERT_TRUE(dunst.ready()) << "dunst did not come up on the private bus";

    const std::string summary = "api needs you";
    const std::string body = "Commit is waiting for approval — 3 files";
    auto child = raise_in_child(addr, summary, body);
    EXPECT_EQ(child.exit, 0) << child.err;
    EXPECT_EQ(child.err.find(kFailurePrefix), std::string::npos) << child.err;
    // `sscanf` must report one conversion, so a missing timing line fails on its own even though
    // -1 would pass the bound below.
    long long ms = -1;
    EXPECT_EQ(std::sscanf(child.out.c_str(), "raise returned after %lld ms", &ms), 1) << child.out;
    // A return within a second shows that `raise` hands the send off instead of waiting for it to
    // be displayed.
    EXPECT_LT(ms, 1000) << "raise waited for the showing";

    // A shown notification enters dunst's history once it is closed.
    ASSERT_TRUE(support::wait_until(
        [&] {
            // Closing everything on each poll moves a shown notification into history. The count
            // must be exactly "1", and `trim` removes dunstctl's trailing newline.
            on_bus(addr, {"dunstctl", "close-all"});
            return base::text::trim(on_bus(addr, {"dunstctl", "count", "history"}).out) == "1";
        },
        10000))
        << "the notification never reached dunst";
    // With exceptions off, malformed output parses to a discarded value, which the `is_object`
    // check rejects.
    auto history = nlohmann::json::parse(on_bus(addr, {"dunstctl", "history"}).out, nullptr, false);
    ASSERT_TRUE(history.is_object()) << "dunstctl history did not print JSON";
    // The entries for the history list sit under `data[0]`.
    const auto& entries = history["data"][0];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["summary"]["data"], summary);
    EXPECT_EQ(entries[0]["body"]["data"], body);
}

// No notification server runs on this private bus, so the send fails. The child must still exit 0
// and print exactly one failure line, and that line must be the very start of stderr.
TEST_F(NotifyBus, AMissingServerCostsOneLineOnStandardError) {
    auto child = raise_in_child(bus_->address(), "api failed", "Push: rejected");
    EXPECT_EQ(child.exit, 0) << child.err;
    std::vector<std::string> failures;
    std::size_t pos = 0;
    // Each match is cut at its line feed, and the search resumes from there so every occurrence is
    // counted.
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
