// A child with a deadline, waited for on the calling thread or on the main
// context: its output, its exit, the kill of its whole group at the deadline,
// and a background child that keeps the output pipe open.
#include "runtime/bounded_child.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/support.hpp"

using runtime::BoundedRun;
using runtime::BoundedSpec;
using runtime::ChildPriority;

namespace {

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool alive(int pid) {
    std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool exists(int pid) { return support::fs::exists("/proc/" + std::to_string(pid)); }

BoundedRun on_main_context(const BoundedSpec& spec) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<BoundedRun> got;
    runtime::start_bounded(spec, [&](BoundedRun r) {
        got = std::move(r);
        g_main_loop_quit(loop);
    });
    if (!got) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return std::move(*got);
}

struct Mode {
    const char* name;
    BoundedRun (*run)(const BoundedSpec&);
} modes[] = {{"blocking", runtime::run_bounded}, {"on the main context", on_main_context}};

TEST(BoundedChild, ExitDeadlineAndOutput) {
    // The scripts print "child:", "killed:" and "left:" lines with the pids
    // of the child, of a child of its own the kill must take along, and of
    // one that is left to run; the rest of the output is compared.
    struct Case {
        const char* name;
        std::string script;
        unsigned timeout_ms;
        bool timed_out;
        int exit_code;  // -1: killed
        std::string out;
    } cases[] = {
        // More than a pipe holds: read while it runs, not only at its end.
        {"exits with a code", "echo child:$$; head -c 300000 /dev/zero | tr '\\0' x; exit 3", 20000, false, 3,
         std::string(300000, 'x')},
        {"exits in time", "echo child:$$; printf answer", 20000, false, 0, "answer"},
        {"outlives the deadline", "echo child:$$; sleep 1000 & echo killed:$!; printf partial; wait", 300, true, -1,
         "partial"},
        // Its own child holds the pipe on: the exit ends the run.
        {"leaves a child holding the pipe", "echo child:$$; sleep 30 & echo left:$!; printf done", 20000, false, 0,
         "done"},
    };
    const std::regex pid_line("(child|killed|left):([0-9]+)\n");
    for (const auto& m : modes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ", " + c.name);
            BoundedRun r = m.run({{"sh", "-c", c.script}, ChildPriority::Idle, c.timeout_ms});
            EXPECT_TRUE(r.exit.started);
            EXPECT_EQ(r.timed_out, c.timed_out);
            EXPECT_EQ(r.exit.exit_code, c.exit_code);
            EXPECT_EQ(r.exit.success, c.exit_code == 0);
            EXPECT_EQ(r.exit.signal, c.timed_out ? SIGKILL : 0);
            std::vector<std::pair<std::string, int>> pids;
            for (std::sregex_iterator it(r.out.begin(), r.out.end(), pid_line), end; it != end; ++it)
                pids.emplace_back((*it)[1], std::atoi((*it)[2].str().c_str()));
            EXPECT_EQ(std::regex_replace(r.out, pid_line, ""), c.out);
            ASSERT_FALSE(pids.empty());
            for (const auto& [what, pid] : pids) {
                if (what == "child") {
                    EXPECT_FALSE(exists(pid)) << "not reaped";
                } else if (what == "killed") {
                    EXPECT_TRUE(support::wait_until([pid] { return !alive(pid); }, 3000)) << "outlived the kill";
                } else {
                    kill(pid, SIGKILL);
                }
            }
        }
    }
}

TEST(BoundedChild, PriorityAndAProgramThatCannotStart) {
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        for (auto [priority, policy] : {std::pair{ChildPriority::Ours, "0"}, std::pair{ChildPriority::Idle, "5"}}) {
            BoundedRun r = m.run({{"sh", "-c", "awk '/^policy/ { printf $3 }' /proc/$$/sched"}, priority, 20000});
            EXPECT_TRUE(r.exit.success);
            EXPECT_EQ(r.out, policy);
        }
        BoundedRun r = m.run({{"/nonexistent/program"}, ChildPriority::Ours, 20000});
        EXPECT_FALSE(r.exit.started);
        EXPECT_FALSE(r.exit.start_error.empty());
        EXPECT_FALSE(r.timed_out);
    }
    // Not started: told before start_bounded returns, with no loop to run.
    bool told = false;
    runtime::start_bounded({{"/nonexistent/program"}, ChildPriority::Ours, 20000}, [&](BoundedRun) { told = true; });
    EXPECT_TRUE(told);
}

}  // namespace
