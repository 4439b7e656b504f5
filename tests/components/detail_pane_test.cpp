// The detail pane, headless: what each status shows, the approval form and
// its checklist, the fixes and their buttons, the diff or output section, and
// which handler each control calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/detail_pane.hpp"
#include "services/clients/diffview.hpp"
#include "ui/testing.hpp"

namespace dp = corvane::components::detail_pane;
namespace graph = services::graph;
using graph::NodeStatus;
using ui::testing::Harness;
using ui::testing::Node;

namespace {

// Two whole file diffs, a.txt and b.txt, each with one changed line, for tests that need a diff
// the parser accepts.
const std::string kDiff =
    "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n"
    "diff --git a/b.txt b/b.txt\n--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-c\n+d\n";

// A step spec whose title Commit and id commit show up in headings and in every recorded handler
// call.
graph::NodeSpec step() {
    graph::NodeSpec s;
    s.id = "commit";
    s.title = "Commit";
    s.needs = {"branch_name", "commit_subject"};
    s.produces = {"work_branch", "commit_sha"};
    return s;
}

// A checklist item whose label repeats its key. note defaults to modified, and on sets whether the
// item starts included.
graph::ProposalItem item(std::string key, bool on, std::string note = "modified") {
    graph::ProposalItem i;
    i.key = key;
    i.label = key;
    i.note = std::move(note);
    i.included = on;
    return i;
}

// The pane under a host that keeps its run in a cell, so a handler can change
// the run the way the driver does and the pane redraws from new props.
struct HostProps {
    // The pane's props live in a signal so a test handler can change them. Equality is defaulted
    // member-wise.
    ui::Signal<dp::DetailPaneProps> props;
    bool operator==(const HostProps&) const = default;
};
// Renders the pane from the signal's current value, so a change to the cell redraws the pane from
// new props.
struct Host : ui::ComponentOf<HostProps> {
    ui::Element render() override { return ui::child<dp::DetailPane>(props().props.get()); }
};

class Pane : public ::testing::Test {
protected:
    // Builds props from the run, an optional diff and a spec, then wires each handler to append
    // "verb id" to calls. It then mounts a host over the cell. The spec defaults to step();
    // passing nullopt leaves the pane without a step.
    void mount(graph::NodeRun run, std::optional<std::string> diff = std::nullopt,
               std::optional<graph::NodeSpec> spec = step()) {
        dp::DetailPaneProps p;
        p.spec = std::move(spec);
        p.run = std::move(run);
        p.diff = std::move(diff);
        p.on_approve = [this](std::string id) { calls.push_back("approve " + id); };
        p.on_reject = [this](std::string id) { calls.push_back("reject " + id); };
        // Besides logging, this flips the matching item's included flag in the cell, as the run
        // driver would. Only the first item with that key changes.
        p.on_toggle = [this](std::string id, std::string key) {
            calls.push_back("toggle " + id + " " + key);
            cell.update([&](dp::DetailPaneProps& q) {
                for (auto& i : q.run.items.edit())
                    if (i.key == key) {
                        i.included = !i.included;
                        break;
                    }
            });
        };
        p.on_remedy = [this](std::string id, std::size_t i) {
            calls.push_back("remedy " + id + " " + std::to_string(i));
        };
        p.on_retry = [this](std::string id) { calls.push_back("retry " + id); };
        p.on_cancel = [this] { calls.push_back("cancel"); };
        // The cell must hold the props before the host mounts, because the host reads it on its
        // first render.
        cell.set(p);
        h().mount<Host>(HostProps{cell});
    }
    // Classes of the pane's top-level sections in order, which is the shape the status tests
    // check.
    std::vector<std::string> section_classes() {
        std::vector<std::string> out;
        for (auto c : h().first(".detail").children()) out.push_back(c.attr("class"));
        return out;
    }
    // First button whose text matches exactly, or an empty node when none does.
    Node button(const std::string& text) {
        for (auto b : h().select("button"))
            if (b.text() == text) return b;
        return {};
    }

    Harness& h() { return *harness; }
    // Dropping the old harness also drops view state such as an unfolded file list. The cell and
    // the calls log carry over, and mount overwrites the cell.
    void fresh() { harness = std::make_unique<Harness>(); }  // a new pane

    std::unique_ptr<Harness> harness = std::make_unique<Harness>();
    ui::Signal<dp::DetailPaneProps> cell;
    std::vector<std::string> calls;
};

// A run with only a status and output: no proposal, items, preview or remedies.
graph::NodeRun with(NodeStatus s, std::string output = "") {
    graph::NodeRun r;
    r.status = s;
    r.output = std::move(output);
    return r;
}

// Without a spec the pane shows only the prompt, whatever the run and diff hold.
TEST_F(Pane, NoStepShowsOnlyThePrompt) {
    graph::NodeRun r = with(NodeStatus::Failed, "boom");
    mount(r, kDiff, std::nullopt);
    auto d = h().first(".detail");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d.has_class("detail-empty"));
    EXPECT_EQ(d.text(), "Select a node to see its contract and output.");
    EXPECT_FALSE(h().first(".diff-view"));
}

// There is one row per status. The dot and status classes use the word, while the label text can
// differ (Awaiting reads needs approval). The section lists show which statuses add approval,
// remedies and a log. Pending is mounted with empty output, and its expected sections hold no log.
TEST_F(Pane, SectionsFollowTheStatus) {
    struct Case {
        NodeStatus status;
        const char* word;
        const char* label;
        std::vector<std::string> sections;
    } cases[] = {
        {NodeStatus::Pending, "pending", "pending", {"detail-head", "contract"}},
        {NodeStatus::Running, "running", "running", {"detail-head", "contract", "log-head", "log"}},
        {NodeStatus::Awaiting,
         "awaiting",
         "needs approval",
         {"detail-head", "contract", "approval", "log-head", "log"}},
        {NodeStatus::Done, "done", "done", {"detail-head", "contract", "log-head", "log"}},
        {NodeStatus::Skipped, "skipped", "skipped", {"detail-head", "contract", "log-head", "log"}},
        {NodeStatus::Blocked, "blocked", "blocked", {"detail-head", "contract", "log-head", "log"}},
        {NodeStatus::Failed, "failed", "failed", {"detail-head", "contract", "remedies", "log-head", "log log-error"}},
        {NodeStatus::Rejected, "rejected", "rejected", {"detail-head", "contract", "remedies", "log-head", "log"}},
    };
    for (const auto& c : cases) {
        // Each status gets a new harness, so sections from the previous row cannot linger.
        fresh();
        mount(with(c.status, c.status == NodeStatus::Pending ? "" : "some output"));
        EXPECT_EQ(section_classes(), c.sections) << c.word;
        EXPECT_TRUE(h().first(std::string(".detail-head .dot.dot-") + c.word)) << c.word;
        auto st = h().first(".detail-status");
        EXPECT_TRUE(st.has_class(std::string("status-") + c.word));
        EXPECT_EQ(st.text(), c.label);
        EXPECT_EQ(h().first(".detail-title").text(), "Commit");
        auto head = h().first(".log-head");
        // The log head exists only in rows whose sections include it. A failure heads it Error,
        // every other status Output.
        if (head) {
            EXPECT_EQ(head.text(), c.status == NodeStatus::Failed ? "Error" : "Output") << c.word;
        }
    }
}

// With needs emptied, the reads column shows a dash placeholder instead of chips. The produced
// keys stay as chips, in order.
TEST_F(Pane, ContractChipsAndTheDashForAnEmptyList) {
    auto s = step();
    s.needs.clear();
    mount(with(NodeStatus::Done), std::nullopt, s);
    auto cols = h().select(".contract .contract-col");
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].children()[0].text(), "reads");
    EXPECT_EQ(cols[0].children()[1].attr("class"), "contract-none");
    EXPECT_EQ(cols[0].children()[1].text(), "—");
    std::vector<std::string> out;
    for (auto c : h().select(".contract-col .chip.chip-out")) out.push_back(c.text());
    EXPECT_EQ(out, (std::vector<std::string>{"work_branch", "commit_sha"}));
}

// Three items all start excluded, so the count reads 0 of 3 and approve is disabled with a label
// saying so.
TEST_F(Pane, ChecklistCountsGateTheApproveButton) {
    graph::NodeRun r = with(NodeStatus::Awaiting);
    r.proposal = "git commit -m 'x'";
    r.items = {item("a.txt", false, "new"), item("b.txt", false), item("c.txt", false, "deleted")};
    mount(r);
    EXPECT_EQ(h().first(".approval-head").text(), "This will run:");
    EXPECT_EQ(h().first("pre.approval-body").text(), "git commit -m 'x'");
    EXPECT_EQ(h().first(".items-head .items-head-label").text(), "Files");
    EXPECT_EQ(h().first(".items-head .items-count").text(), "0 of 3 selected");
    auto approve = h().first(".approval-actions .btn.btn-primary");
    EXPECT_EQ(approve.text(), "Nothing selected");
    EXPECT_TRUE(approve.has_attr("disabled"));

    // Folded at first; "…" unfolds it and changes its title.
    EXPECT_FALSE(h().first(".items"));
    // The toggle's title names what clicking it will do, so it changes once the list opens.
    auto toggle = h().first("button.items-toggle");
    EXPECT_EQ(toggle.attr("title"), "Choose which files to include");
    h().click(toggle);
    EXPECT_EQ(h().first("button.items-toggle").attr("title"), "Hide the file list");
    auto rows = h().select(".items label.item");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].has_class("item-off"));
    EXPECT_TRUE(h().first(".items .item-note.note-new"));
    EXPECT_TRUE(h().first(".items .item-note.note-deleted"));

    // Ticking b.txt calls on_toggle, whose test handler flips that item in the cell. The pane
    // redraws from the new props, giving 1 of 3 and an active approve.
    h().change(h().select(".items input[type=checkbox]")[1], true);
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle commit b.txt"}));
    EXPECT_EQ(h().first(".items-count").text(), "1 of 3 selected");
    approve = h().first(".approval-actions .btn.btn-primary");
    EXPECT_EQ(approve.text(), "Approve");
    EXPECT_FALSE(approve.has_attr("disabled"));
    EXPECT_FALSE(h().select(".items label.item")[1].has_class("item-off"));

    // Approve and reject report only the step id.
    h().click(approve);
    h().click(button("Reject"));
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle commit b.txt", "approve commit", "reject commit"}));
    // The unfolded list survives redraws.
    EXPECT_TRUE(h().first(".items"));
}

// With no items there is no checklist and approve stays enabled. An empty proposal still gets its
// heading and an empty body.
TEST_F(Pane, AwaitingWithoutItemsOrWithAPreview) {
    graph::NodeRun r = with(NodeStatus::Awaiting);
    mount(r);
    EXPECT_FALSE(h().first(".items-head"));
    EXPECT_EQ(h().first(".approval-head").text(), "This will run:");
    EXPECT_EQ(h().first("pre.approval-body").text(), "");
    EXPECT_FALSE(h().first(".approval-actions .btn-primary").has_attr("disabled"));

    // A preview replaces the command body with a diff view. Even with items present, that diff
    // gets no file checkboxes.
    fresh();
    r.preview = kDiff;
    r.items = {item("a.txt", true)};
    mount(r);
    EXPECT_EQ(h().first(".approval-head").text(), "Diff to review:");
    EXPECT_FALSE(h().first(".approval-body"));
    EXPECT_TRUE(h().first(".approval .diff-view"));
    EXPECT_TRUE(h().select(".approval .diff-file-check").empty());
}

TEST_F(Pane, FixesAndTheirButtons) {
    graph::NodeRun r = with(NodeStatus::Failed, "push rejected");
    // Builds the same remedy each time; only the three flags and the output vary between rows.
    auto fix = [](bool running, bool done, bool retry, std::string out) {
        graph::Remedy m = graph::Remedy::make("Pull first", "git", {"pull", "--rebase"});
        m.running = running;
        m.done = done;
        m.retry = retry;
        m.output = std::move(out);
        return m;
    };
    // The rows are: retryable and idle, not retryable and idle, running, and done with output.
    r.remedies = {fix(false, false, true, ""), fix(false, false, false, ""), fix(true, false, true, ""),
                  fix(false, true, true, "done")};
    mount(r);
    EXPECT_EQ(h().first(".remedies-head").text(), "Fix it from here");
    auto rows = h().select(".remedies .remedy");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(h().first(".remedy .remedy-main .remedy-label").text(), "Pull first");
    EXPECT_EQ(h().first(".remedy code.remedy-cmd").text(), "git pull --rebase");
    struct Want {
        const char* text;
        const char* cls;
        // Retryable remedies offer Run and non-retryable ones Abandon. A running remedy is
        // disabled with an ellipsis, and a done one is plain and disabled.
        bool disabled;
    } want[] = {{"Run", "btn btn-primary", false},
                {"Abandon", "btn btn-danger", false},
                {"Running…", "btn btn-primary", true},
                {"Done", "btn", true}};
    for (std::size_t i = 0; i < 4; ++i) {
        // The button is the row's second child, after the label and command block.
        auto b = rows[i].children()[1];
        EXPECT_EQ(b.text(), want[i].text);
        EXPECT_EQ(b.attr("class"), want[i].cls);
        EXPECT_EQ(b.has_attr("disabled"), want[i].disabled) << i;
    }
    // Only the done remedy had output. Its text sits directly in the remedies list rather than
    // inside its row.
    auto outs = h().select(".remedies pre.remedy-out");
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].text(), "done");
    EXPECT_EQ(outs[0].parent().attr("class"), "remedies");

    // Clicking the second remedy reports index 1. Retry and cancel follow; cancel carries no step
    // id.
    h().click(rows[1].children()[1]);
    h().click(button("Retry this step"));
    auto cancel = button("Cancel run");
    EXPECT_EQ(cancel.attr("class"), "btn btn-ghost");
    EXPECT_EQ(cancel.attr("title"),
              "Give up on this run — for a failure retrying can't fix (already merged, already open elsewhere). Puts "
              "this repo's flow back to not-started.");
    h().click(cancel);
    EXPECT_EQ(calls, (std::vector<std::string>{"remedy commit 1", "retry commit", "cancel"}));
    // A failed step's output is drawn in the error log style.
    EXPECT_EQ(h().first(".log.log-error").text(), "push rejected");
}

// A rejection with no remedies says none exist but still offers retry and cancel. Its output keeps
// the plain log class.
TEST_F(Pane, NoFixesOffered) {
    mount(with(NodeStatus::Rejected, "declined — nothing was run"));
    EXPECT_EQ(h().first(".remedies-none").text(), "No automatic fix for this. Resolve it, then retry.");
    EXPECT_TRUE(button("Retry this step"));
    EXPECT_TRUE(button("Cancel run"));
    EXPECT_EQ(h().first(".log-head").text(), "Output");
    EXPECT_EQ(h().first("pre.log").attr("class"), "log");
}

TEST_F(Pane, DiffSectionTakesThePlaceOfTheOutput) {
    // A blank diff falls back to the output.
    mount(with(NodeStatus::Done, "2 files changed"), std::string(" \n\t"));
    EXPECT_EQ(h().first(".log-head").text(), "Output");
    EXPECT_FALSE(h().first(".diff-view"));

    fresh();
    // A real diff replaces the output even for a failure. Without items there is no count and no
    // file checkbox.
    mount(with(NodeStatus::Failed, "2 files changed"), kDiff);
    EXPECT_EQ(h().first(".log-head").text(), "Diff");
    EXPECT_FALSE(h().first(".log-head .items-count"));
    EXPECT_TRUE(h().first(".diff-view"));
    EXPECT_FALSE(h().first("pre.log"));
    EXPECT_TRUE(h().select(".diff-file-check").empty());
}

// 400 files, each with two 100-byte lines, are more than cap keeps. parse on the capped text tells
// how many files remain visible, so the expected left-out count comes from the library rather than
// a fixed number.
TEST_F(Pane, ACutDiffSaysSoInThePreviewAndUnderDiff) {
    std::string full;
    for (int f = 0; f < 400; ++f) {
        std::string name = "f" + std::to_string(f) + ".txt";
        full += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-" +
                std::string(100, 'o') + "\n+" + std::string(100, 'n') + "\n";
    }
    const std::string capped = services::diffview::cap(full);
    const std::size_t shown = services::diffview::parse(capped).size();
    const std::string sub = std::to_string(400 - shown) + " more files are not shown:";
    // In the approval preview the left-out files are listed by path, ending with f399.txt.
    graph::NodeRun r = with(NodeStatus::Awaiting);
    r.preview = capped;
    mount(r);
    EXPECT_TRUE(h().first(".approval .diff-cut-head"));
    EXPECT_EQ(h().first(".approval .diff-cut-sub").text(), sub);
    EXPECT_EQ(h().select(".approval .diff-cut-file").size(), 400 - shown);
    EXPECT_EQ(h().select(".approval .diff-cut-path").back().text(), "f399.txt");

    // The same capped text given as the diff section shows the same note under the Diff heading.
    fresh();
    mount(with(NodeStatus::Done), capped);
    EXPECT_EQ(h().first(".log-head").text(), "Diff");
    EXPECT_EQ(h().first(".diff-cut-sub").text(), sub);
}

// With items, the diff section gets per-file checkboxes matched to items by path, and its count
// says files.
TEST_F(Pane, DiffSectionWithItemsTicksFilesLikeTheChecklist) {
    graph::NodeRun r = with(NodeStatus::Done);
    r.items = {item("a.txt", true), item("b.txt", false)};
    mount(r, kDiff);
    EXPECT_EQ(h().first(".log-head .items-count").text(), "1 of 2 files selected");
    auto files = h().select(".diff-file");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_FALSE(files[0].has_class("diff-file-off"));
    EXPECT_TRUE(files[1].has_class("diff-file-off"));
    auto boxes = h().select(".diff-file-check");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(boxes[1].checked());
    // The diff checkboxes go through the same on_toggle as the checklist. After the redraw, the
    // count, the file class and the box all follow the flipped item.
    h().change(boxes[1], true);
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle commit b.txt"}));
    EXPECT_EQ(h().first(".log-head .items-count").text(), "2 of 2 files selected");
    EXPECT_FALSE(h().select(".diff-file")[1].has_class("diff-file-off"));
    EXPECT_TRUE(h().select(".diff-file-check")[1].checked());
}

}  // namespace
