/*
 * Tests for the run graph model. FlowDef::to_graph turns flow definitions into Graph nodes
 * resolved against a step catalogue, and RunState keeps a NodeRun record per node id over that
 * graph. The tests drive a RunState by hand with set_status and then check three things.
 * next_ready picks the first pending node in graph order whose deps are all done. propagate_block
 * marks pending nodes that sit behind skipped, failed, rejected or blocked deps. retry_from resets
 * one node and releases blocked ones. Status words, checklists shared between copies and Remedy
 * command formatting are covered too.
 */
#include "services/model/graph.hpp"

#include <gtest/gtest.h>

#include "services/model/flowdef.hpp"
#include "support/nodes.hpp"

using namespace services::graph;
using services::flowdef::FlowBook;
using services::flowdef::FlowDef;
using services::flowdef::NodeDef;
using V = std::vector<std::string>;

namespace {

using support::node;

// The first default flow; the tests rely on its ids preflight, scan, draft_commit, commit,
// draft_pr, push and open_pr.
Graph commit_flow() { return FlowBook::defaults().flow[0].to_graph(); }

// Uses at(), so a missing record throws and fails the test instead of reading a default.
NodeStatus status(const RunState& s, const std::string& id) { return s.runs.at(id).status; }

}  // namespace

TEST(NodeStatusWords, WordsAndLabels) {
    // Listed in enum order; the loop checks that each enumerator's integer value equals its index,
    // so reordering the enum fails here.
    const std::pair<NodeStatus, std::string_view> words[] = {
        {NodeStatus::Pending, "pending"},   {NodeStatus::Running, "running"}, {NodeStatus::Awaiting, "awaiting"},
        {NodeStatus::Done, "done"},         {NodeStatus::Skipped, "skipped"}, {NodeStatus::Failed, "failed"},
        {NodeStatus::Rejected, "rejected"}, {NodeStatus::Blocked, "blocked"},
    };
    for (std::size_t i = 0; i < std::size(words); ++i) {
        EXPECT_EQ(static_cast<int>(words[i].first), static_cast<int>(i));
        EXPECT_EQ(status_word(words[i].first), words[i].second);
        // Awaiting is the one status whose label differs from its word; it is checked on its own
        // after the loop.
        if (words[i].first != NodeStatus::Awaiting) {
            EXPECT_EQ(status_label(words[i].first), words[i].second);
        }
    }
    EXPECT_EQ(status_label(NodeStatus::Awaiting), "needs approval");
}

// Builds a flow with an unknown step, a blank title, an unknown dep and gated overrides, then
// checks which catalogue defaults fill each node.
TEST(ToGraph, ResolvesNodesAgainstTheCatalogue) {
    FlowDef f{"f", "F", {}};
    f.node.push_back(node("pre", "preflight"));
    // "no_such_step" is not in the catalogue, so to_graph drops this node and four nodes remain.
    f.node.push_back(node("ghost", "no_such_step", {"pre"}));
    // The dep "unknown" names no node, yet it is kept in deps as written.
    NodeDef blank = node("scan", "scan_changes", {"pre", "unknown"});
    blank.title = " ";
    f.node.push_back(blank);
    NodeDef deploy = node("deploy", "run_script", {"scan"});
    deploy.gated = false;
    deploy.subtitle = "ship it";
    deploy.config = {{"command", "make"}};
    f.node.push_back(deploy);
    // preflight defaults to ungated (see nodes[0]), so this shows an override also wins when it
    // turns gating on.
    NodeDef forced = node("pf", "preflight");
    forced.gated = true;
    f.node.push_back(forced);

    Graph g = f.to_graph();
    ASSERT_EQ(g.nodes.size(), 4u);  // the unknown step is left out, order kept
    EXPECT_EQ(g.nodes[0].id, "pre");
    EXPECT_EQ(g.nodes[0].title, "Preflight");
    // produces comes from the catalogue entry for the step, not from the NodeDef.
    EXPECT_EQ(g.nodes[0].produces, (V{"remote_url", "forge", "base"}));
    EXPECT_FALSE(g.nodes[0].gated);

    EXPECT_EQ(g.nodes[1].id, "scan");
    EXPECT_EQ(g.nodes[1].title, " ");  // a blank title counts as set
    EXPECT_EQ(g.nodes[1].subtitle, "Read the working tree");
    EXPECT_EQ(g.nodes[1].deps, (V{"pre", "unknown"}));
    // needs comes from the scan_changes catalogue entry in the same way.
    EXPECT_EQ(g.nodes[1].needs, V{"base"});
    EXPECT_TRUE(g.nodes[1].gated);
    EXPECT_EQ(g.nodes[1].kind, StepKind::Scan);

    EXPECT_EQ(g.nodes[2].produces, (V{"deploy_output", "deploy_exit"}));
    EXPECT_EQ(g.nodes[2].subtitle, "ship it");
    EXPECT_EQ(g.nodes[2].title, "Run a script");
    EXPECT_FALSE(g.nodes[2].gated);  // override beats the gated default
    EXPECT_EQ(g.nodes[2].config, (std::map<std::string, std::string>{{"command", "make"}}));
    EXPECT_EQ(g.nodes[2].kind, StepKind::RunScript);

    EXPECT_TRUE(g.nodes[3].gated);
    // The third node of the first default flow is marked as using the model.
    EXPECT_TRUE(FlowBook::defaults().flow[0].to_graph().nodes[2].model);
}

// Duplicate ids collapse into one record, so three nodes give two keys.
TEST(RunStateOps, FreshStateHasOnePendingRecordPerId) {
    Graph g;
    g.nodes.resize(3);
    g.nodes[0].id = "a";
    g.nodes[1].id = "b";
    g.nodes[2].id = "a";
    RunState s = RunState::fresh(g);
    EXPECT_EQ(s.runs.size(), 2u);
    // A fresh record equals a default NodeRun, whose status is Pending.
    EXPECT_EQ(s.runs.at("a"), NodeRun{});
    EXPECT_TRUE(s.artifacts.empty());
    EXPECT_TRUE(s.decisions.empty());
    EXPECT_FALSE(s.started);
}

TEST(RunStateOps, WalkThroughTheCommitFlowAndBlockBehindARejection) {
    Graph g = commit_flow();
    RunState s = RunState::fresh(g);
    ASSERT_TRUE(s.next_ready(g));
    EXPECT_EQ(s.next_ready(g)->id, "preflight");
    s.set_status("preflight", NodeStatus::Done);
    EXPECT_EQ(s.next_ready(g)->id, "scan");
    s.set_status("scan", NodeStatus::Rejected);
    // With scan rejected, nothing after it can become ready, even before propagate_block marks
    // anything.
    EXPECT_FALSE(s.next_ready(g));
    // Every pending node reachable through deps from scan becomes Blocked, while the done and
    // rejected nodes keep their status.
    s.propagate_block(g);
    for (auto id : {"draft_commit", "commit", "draft_pr", "push", "open_pr"})
        EXPECT_EQ(status(s, id), NodeStatus::Blocked) << id;
    EXPECT_EQ(status(s, "scan"), NodeStatus::Rejected);
    EXPECT_EQ(status(s, "preflight"), NodeStatus::Done);
    EXPECT_FALSE(s.next_ready(g));
}

TEST(RunStateOps, NextReadyFollowsGraphOrderAmongReadyNodes) {
    Graph g = commit_flow();
    RunState s = RunState::fresh(g);
    for (auto id : {"preflight", "scan", "draft_commit"}) s.set_status(id, NodeStatus::Done);
    // Both commit and draft_pr have only done deps, so the tie goes to the one earlier in graph
    // order.
    EXPECT_EQ(s.next_ready(g)->id, "commit");  // commit and draft_pr are both ready; commit comes first
    // A running node is not pending, so next_ready passes over it.
    s.set_status("commit", NodeStatus::Running);
    EXPECT_EQ(s.next_ready(g)->id, "draft_pr");
    s.runs.erase("draft_pr");  // no record counts as pending
    EXPECT_EQ(s.next_ready(g)->id, "draft_pr");
}

// Sets each status on dep a in turn. Only skipped, failed, rejected and blocked make
// propagate_block mark b; pending, running, awaiting and done leave b pending.
TEST(RunStateOps, WhichDepStatusesBlock) {
    Graph g;
    g.nodes.resize(2);
    g.nodes[0].id = "a";
    g.nodes[1].id = "b";
    g.nodes[1].deps = {"a"};
    struct Case {
        NodeStatus dep;
        NodeStatus want;
    };
    const Case cases[] = {
        {NodeStatus::Pending, NodeStatus::Pending},  {NodeStatus::Running, NodeStatus::Pending},
        {NodeStatus::Awaiting, NodeStatus::Pending}, {NodeStatus::Done, NodeStatus::Pending},
        {NodeStatus::Skipped, NodeStatus::Blocked},  {NodeStatus::Failed, NodeStatus::Blocked},
        {NodeStatus::Rejected, NodeStatus::Blocked}, {NodeStatus::Blocked, NodeStatus::Blocked},
    };
    for (const Case& c : cases) {
        RunState s = RunState::fresh(g);
        s.set_status("a", c.dep);
        s.propagate_block(g);
        EXPECT_EQ(status(s, "b"), c.want) << status_word(c.dep);
    }
    // Only pending (or record-less) nodes are ever blocked.
    RunState s = RunState::fresh(g);
    s.set_status("a", NodeStatus::Failed);
    // b is awaiting behind a failed dep and must keep that status.
    s.set_status("b", NodeStatus::Awaiting);
    s.propagate_block(g);
    EXPECT_EQ(status(s, "b"), NodeStatus::Awaiting);
    // With b's record erased, propagate_block creates one with status Blocked.
    s.runs.erase("b");
    s.propagate_block(g);
    EXPECT_EQ(status(s, "b"), NodeStatus::Blocked);  // created
}

TEST(RunStateOps, BlockingReachesEarlierNodesInLaterPasses) {
    // c depends on b which depends on a, but they are listed backwards, so one pass is not enough.
    Graph g;
    g.nodes.resize(3);
    g.nodes[0].id = "c";
    g.nodes[0].deps = {"b"};
    g.nodes[1].id = "b";
    g.nodes[1].deps = {"a"};
    g.nodes[2].id = "a";
    RunState s = RunState::fresh(g);
    // Only a is set; both blocks below are derived, and c is reached only after b is blocked.
    s.set_status("a", NodeStatus::Failed);
    s.propagate_block(g);
    EXPECT_EQ(status(s, "b"), NodeStatus::Blocked);
    EXPECT_EQ(status(s, "c"), NodeStatus::Blocked);
}

// to_graph drops x, so b's dep names no node. b can never become ready, and with no failed record
// to spread from, propagate_block leaves it pending.
TEST(RunStateOps, NodeBehindAnUnknownStepNeverRunsAndIsNeverBlocked) {
    FlowDef f{"f", "F", {}};
    f.node.push_back(node("a", "preflight"));
    f.node.push_back(node("x", "not_a_step", {"a"}));
    f.node.push_back(node("b", "sync", {"x"}));
    Graph g = f.to_graph();
    RunState s = RunState::fresh(g);
    EXPECT_EQ(s.next_ready(g)->id, "a");
    s.set_status("a", NodeStatus::Done);
    EXPECT_FALSE(s.next_ready(g));
    s.propagate_block(g);
    EXPECT_EQ(status(s, "b"), NodeStatus::Pending);
}

// A failed scan with every text field, one checklist item and two remedies filled in, plus
// decisions, artifacts and a blocked downstream, shows what retry_from resets and what it keeps.
TEST(RunStateOps, RetryKeepsRemediesAndReleasesEveryBlockedNode) {
    Graph g = commit_flow();
    RunState s = RunState::fresh(g);
    s.set_status("preflight", NodeStatus::Done);
    NodeRun& scan = s.runs["scan"];
    scan = NodeRun{"failed",
                   "log",
                   "approve?",
                   "diff",
                   {{"a", "a", "new", true}},
                   {Remedy::make("Fix", "gh", {"auth", "login"}), Remedy::make("Other", "x", {})},
                   NodeStatus::Failed};
    // preflight's decision must survive the retry; only scan's entry is removed.
    s.decisions = {{"scan", true}, {"preflight", true}};
    s.artifacts = {{"base", "main"}};
    s.started = true;
    s.propagate_block(g);
    // A blocked node gets a summary so the release can be seen to change only its status.
    s.runs["push"].summary = "kept";
    ASSERT_EQ(status(s, "push"), NodeStatus::Blocked);

    // Clears scan's texts and items, sets it pending and drops its decision, while remedies,
    // artifacts and started stay; every blocked node goes back to pending.
    s.retry_from("scan", g);
    const NodeRun& r = s.runs.at("scan");
    EXPECT_EQ(r.status, NodeStatus::Pending);
    EXPECT_TRUE(r.summary.empty() && r.output.empty() && r.proposal.empty() && r.preview.empty());
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.remedies.size(), 2u);
    EXPECT_EQ(s.decisions, (std::map<std::string, bool>{{"preflight", true}}));
    EXPECT_EQ(s.artifacts.at("base"), "main");
    EXPECT_TRUE(s.started);
    for (auto id : {"draft_commit", "commit", "draft_pr", "push", "open_pr"})
        EXPECT_EQ(status(s, id), NodeStatus::Pending) << id;
    EXPECT_EQ(s.runs.at("push").summary, "kept");
    EXPECT_EQ(s.next_ready(g)->id, "scan");
}

// Two separate failures block analyse. Retrying one releases every blocked node, even those still
// behind the other failure, so propagate_block must run again to re-block them.
TEST(RunStateOps, RetryReleasesBlockedNodesNotBehindTheRetriedOne) {
    Graph g = FlowBook::defaults().flow[1].to_graph();
    RunState s = RunState::fresh(g);
    s.set_status("preflight", NodeStatus::Done);
    s.set_status("find_pr", NodeStatus::Done);
    s.set_status("pr_status", NodeStatus::Failed);
    s.set_status("pr_diff", NodeStatus::Failed);
    s.propagate_block(g);
    ASSERT_EQ(status(s, "analyse"), NodeStatus::Blocked);
    s.retry_from("pr_status", g);
    EXPECT_EQ(status(s, "analyse"), NodeStatus::Pending);  // behind pr_diff, still released
    EXPECT_EQ(status(s, "merge"), NodeStatus::Pending);
    EXPECT_EQ(status(s, "pr_diff"), NodeStatus::Failed);
    s.propagate_block(g);
    EXPECT_EQ(status(s, "analyse"), NodeStatus::Blocked);
    EXPECT_EQ(status(s, "merge"), NodeStatus::Blocked);
}

// Retrying an id with no record still removes its decision and releases blocked nodes, but adds no
// record.
TEST(RunStateOps, RetryOfAnIdWithoutRecordCreatesNone) {
    Graph g = commit_flow();
    RunState s = RunState::fresh(g);
    s.set_status("scan", NodeStatus::Blocked);
    s.decisions["ghost"] = false;
    s.retry_from("ghost", g);
    EXPECT_FALSE(s.runs.contains("ghost"));
    EXPECT_FALSE(s.decisions.contains("ghost"));
    EXPECT_EQ(status(s, "scan"), NodeStatus::Pending);
}

// set_status creates a default record when none exists and otherwise changes only the status.
TEST(RunStateOps, SetStatusArtifactAndIncludedKeys) {
    RunState s;
    s.set_status("new", NodeStatus::Awaiting);
    NodeRun want;
    want.status = NodeStatus::Awaiting;
    EXPECT_EQ(s.runs.at("new"), want);
    s.runs["new"].summary = "x";
    s.set_status("new", NodeStatus::Done);
    EXPECT_EQ(s.runs.at("new").summary, "x");

    // artifact gives an empty string for a missing key.
    EXPECT_EQ(s.artifact("diff"), "");
    s.artifacts["diff"] = "text";
    EXPECT_EQ(s.artifact("diff"), "text");

    NodeRun r;
    // included_keys returns the keys of items whose included flag is set, in list order; here that
    // is a and c.
    r.items = {{"a", "a", "", true}, {"b", "b", "", false}, {"c", "c", "", true}};
    EXPECT_EQ(r.included_keys(), (V{"a", "c"}));
    EXPECT_TRUE(NodeRun{}.included_keys().empty());
}

// The checklist holds every changed file and every render copies and
// compares the run, so copies share it; an edit never reaches another copy.
TEST(NodeRunChecklist, CopiesShareItAndEditsStayOwn) {
    NodeRun a;
    a.items = {{"a", "a", "new", true}, {"b", "b", "modified", true}};
    const NodeRun b = a;
    // A plain copy points at the same item storage.
    EXPECT_EQ(&a.items[0], &b.items[0]) << "a copy shares the checklist";
    EXPECT_EQ(a, b);

    // edit() on a shared list gives a its own items before the write, so b keeps the old values.
    a.items.edit()[1].included = false;
    EXPECT_FALSE(a.items[1].included);
    EXPECT_TRUE(b.items[1].included) << "the edit reached an earlier copy";
    EXPECT_NE(a, b);
    const ProposalItem* own = &a.items[0];
    // After the first edit, a holds its list alone, so edit() writes in place with no new buffer.
    a.items.edit()[0].note = "deleted";
    EXPECT_EQ(&a.items[0], own) << "a checklist nobody shares is edited in place";

    NodeRun c;
    c.items = {{"a", "a", "deleted", true}, {"b", "b", "modified", false}};
    EXPECT_EQ(a, c) << "lists on two buffers compare by their items";
    c.items.push_back({"c", "c", "new", true});
    EXPECT_NE(a, c);
    c.items.clear();
    // Clearing the items leaves a NodeRun equal to the default one.
    EXPECT_EQ(c, NodeRun{});
    EXPECT_TRUE(c.items.empty());
}

// make joins the program and args with single spaces into command; retry defaults to true and
// running and done to false.
TEST(RemedyMake, FormatsTheCommand) {
    Remedy r = Remedy::make("Log in", "gh", {"auth", "login"});
    EXPECT_EQ(r.label, "Log in");
    EXPECT_EQ(r.command, "gh auth login");
    EXPECT_EQ(r.program, "gh");
    EXPECT_EQ(r.args, (V{"auth", "login"}));
    EXPECT_TRUE(r.output.empty());
    EXPECT_TRUE(r.retry);
    EXPECT_FALSE(r.running);
    EXPECT_FALSE(r.done);
    // Remedies that differ only in their args compare unequal.
    EXPECT_NE(r, Remedy::make("Log in", "gh", {"auth", "logout"}));
}
