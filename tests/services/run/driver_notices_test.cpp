// Desktop notices of the run driver, seen by a real notification server on
// a private session bus: a step that waits and a step that fails raise one
// each while the window is in the background, none while it is in front.
// libnotify's bus connection is process-wide, so this file has one case.
#include <gtest/gtest.h>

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
#include "support/daemon.hpp"
#include "support/support.hpp"

namespace driver = services::driver;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using services::graph::NodeStatus;

namespace {

std::string dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run_sync(argv).out;
}

// (summary, body) of every notification dunst has shown, once closed.
std::vector<std::pair<std::string, std::string>> shown(std::size_t expect) {
    std::vector<std::pair<std::string, std::string>> out;
    support::wait_until(
        [&] {
            dunstctl({"close-all"});
            return base::text::trim(dunstctl({"count", "history"})) == std::to_string(expect);
        },
        5000);
    auto history = nlohmann::json::parse(dunstctl({"history"}), nullptr, false);
    if (!history.is_object()) return out;
    for (const auto& e : history["data"][0])
        out.emplace_back(e["summary"]["data"].get<std::string>(), e["body"]["data"].get<std::string>());
    return out;
}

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
    support::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "the private dbus-daemon did not start";
    // Before the first notice: the process connects to this bus only.
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    support::NotificationServer dunst(bus);
    ASSERT_TRUE(dunst.ok()) << dunst.error();
    ASSERT_TRUE(dunst.ready()) << "dunst did not come up on the private bus";

    FlowDef f;
    f.id = "small";
    f.label = "Small";
    f.node = {script("deploy", "true", true), script("check", "echo 'smoke test failed' >&2; exit 1", false)};
    FlowBook book;
    book.flow.push_back(f);
    const std::string name = repo.path().filename().string();

    for (bool in_front : {true, false}) {
        support::Board board;
        board.window->in_front = in_front;
        auto key = board.start(book, repo.dir(), "small");
        ASSERT_TRUE(board.approve_all(key));
        ASSERT_EQ(board.status(key, "check"), NodeStatus::Failed);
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
