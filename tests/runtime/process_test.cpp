// Children against a main loop that never goes idle: a window whose frames
// take longer than the frame interval (an animation on a slow display) keeps
// GTK's redraw source always ready. A child must still be read and reaped,
// and a child that floods its pipes must not keep the window from its frames.
#include <gtest/gtest.h>
#include <glib.h>

#include "runtime/process.hpp"
#include "support/support.hpp"

namespace {

// GTK's redraw priority (GDK_PRIORITY_REDRAW), without linking GTK here.
constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

// An idle source at the redraw priority that is ready on every iteration, as
// long as it lives; it counts its dispatches.
class BusyFrames {
public:
    BusyFrames() {
        id_ = g_idle_add_full(kRedrawPriority, [](gpointer n) -> gboolean {
            ++*static_cast<unsigned*>(n);
            return G_SOURCE_CONTINUE;
        }, &frames_, nullptr);
    }
    ~BusyFrames() { g_source_remove(id_); }
    unsigned frames() const { return frames_; }

private:
    guint id_ = 0;
    unsigned frames_ = 0;
};

runtime::ChildSpec sh(const std::string& script) {
    runtime::ChildSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    return spec;
}

TEST(ChildPriority, AChildFinishesWhileFramesAreAlwaysDue) {
    BusyFrames frames;
    auto got = support::run_task(runtime::capture(sh("echo out; echo err >&2")), 10000);
    EXPECT_TRUE(got.exit.success);
    EXPECT_EQ(got.out, "out\n");
    EXPECT_EQ(got.err, "err\n");
    EXPECT_GT(frames.frames(), 0u);
}

TEST(ChildPriority, AFloodingChildLeavesTheFramesTheirTurn) {
    // Several megabytes through the pipe: many reads, each always ready.
    BusyFrames frames;
    auto got = support::run_task(runtime::capture(sh("head -c 8000000 /dev/zero")), 20000);
    EXPECT_TRUE(got.exit.success);
    EXPECT_EQ(got.out.size(), 8000000u);
    // Reads and frames share the loop's turns: at least one frame per few reads.
    EXPECT_GT(frames.frames(), 8000000u / 65536 / 4) << "frames: " << frames.frames();
}

}  // namespace
