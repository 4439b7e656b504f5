/*
 * Exercises the flow model: the built-in two-flow FlowBook, id allocation and duplication, lookup
 * and node removal, and validate with the kinds and exact order of the Problems it reports. It
 * also covers each Problem's message and debug texts, wave-based topological ordering, the
 * ancestry and dependency helpers, and FlowBook::runnable. Validation and ordering are checked
 * against hand-written cases. At the end they are also checked against plain reference versions of
 * the same rules, run over thousands of seeded random flows. Nodes come from support::node, called
 * with an id, a step key and optional deps and config.
 */
#include "services/model/flowdef.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "support/nodes.hpp"

using namespace services::flowdef;
using V = std::vector<std::string>;
using K = Problem::Kind;
namespace catalogue = services::catalogue;

namespace {

using support::node;

// Every test flow gets the same id and label, so only its nodes vary between cases.
FlowDef flow(std::vector<NodeDef> nodes) { return FlowDef{"f", "F", std::move(nodes)}; }

V ids(const std::vector<NodeDef>& nodes) {
    V out;
    for (const NodeDef& n : nodes) out.push_back(n.id);
    return out;
}

V messages(const std::vector<Problem>& ps) {
    V out;
    for (const Problem& p : ps) out.push_back(p.message());
    return out;
}

}  // namespace

TEST(BuiltInBook, TwoFlowsWithTheirNodesAndDeps) {
    FlowBook b = FlowBook::defaults();
    ASSERT_EQ(b.flow.size(), 2u);
    EXPECT_EQ(b.flow[0].id, "commit_and_pr");
    EXPECT_EQ(b.flow[0].label, "Commit → PR");
    EXPECT_EQ(b.flow[1].id, "review_and_merge");
    EXPECT_EQ(b.flow[1].label, "Review → Merge");
    EXPECT_EQ(ids(b.flow[0].node), (V{"preflight", "scan", "draft_commit", "commit", "draft_pr", "push", "open_pr"}));
    EXPECT_EQ(b.flow[0].node[1].step, "scan_changes");
    // Deps keep the order they were written in: open_pr waits on push, then draft_pr.
    EXPECT_EQ(b.flow[0].node[6].deps, (V{"push", "draft_pr"}));
    EXPECT_EQ(ids(b.flow[1].node), (V{"preflight", "find_pr", "pr_status", "pr_diff", "analyse", "merge", "sync"}));
    EXPECT_EQ(b.flow[1].node[5].deps, (V{"pr_status", "analyse"}));
    for (const FlowDef& f : b.flow)
        for (const NodeDef& n : f.node) {
            // Built-in nodes carry no per-node title, subtitle, settings or gate override.
            EXPECT_TRUE(n.title.empty() && n.subtitle.empty() && n.config.empty());
            // The gate is absent, not false; NodeDef tells the two apart (see the inequality in
            // FirstNodeAndFromCatalogue).
            EXPECT_FALSE(n.gated.has_value());
        }
    // Both built-in flows pass validation, so both are runnable.
    EXPECT_EQ(b.runnable().size(), 2u);
    // dep builds a deps list from its arguments, keeping their order.
    EXPECT_EQ(dep({"a", "b"}), (V{"a", "b"}));
}

TEST(FlowOps, FreeIds) {
    FlowBook b;
    EXPECT_EQ(b.free_flow_id("new_flow"), "new_flow");
    b.flow.push_back(FlowDef{"New_flow", "", {}});
    EXPECT_EQ(b.free_flow_id("new_flow"), "new_flow");  // compared exactly
    // free_flow_id returns the base itself while no flow has exactly that id. Otherwise it tries
    // base_2, base_3 and so on and returns the first unused one. With new_flow and new_flow_2
    // taken that is new_flow_3, whether or not new_flow_4 exists.
    b.flow.push_back(FlowDef{"new_flow", "", {}});
    b.flow.push_back(FlowDef{"new_flow_2", "", {}});
    EXPECT_EQ(b.free_flow_id("new_flow"), "new_flow_3");
    b.flow.push_back(FlowDef{"new_flow_4", "", {}});
    EXPECT_EQ(b.free_flow_id("new_flow"), "new_flow_3");

    FlowDef f = flow({node("run_script", "run_script"), node("run_script_2", "run_script")});
    // Node ids follow the same suffix rule within one flow: run_script and run_script_2 exist, so
    // the next is run_script_3.
    EXPECT_EQ(f.free_id("run_script"), "run_script_3");
    EXPECT_EQ(f.free_id("sync"), "sync");
}

TEST(FlowOps, DuplicateAppendsAFreshCopy) {
    FlowBook b = FlowBook::defaults();
    // duplicate appends a copy under base_copy, numbered like other free ids on a clash, and
    // returns the new id. Label and nodes are copied unchanged.
    EXPECT_EQ(b.duplicate("commit_and_pr"), "commit_and_pr_copy");
    EXPECT_EQ(b.duplicate("commit_and_pr"), "commit_and_pr_copy_2");
    ASSERT_EQ(b.flow.size(), 4u);
    EXPECT_EQ(b.flow[2].label, "Commit → PR");
    EXPECT_EQ(b.flow[2].node, b.flow[0].node);
    EXPECT_EQ(b.flow[3].id, "commit_and_pr_copy_2");

    FlowBook before = b;
    // An unknown id returns nullopt and leaves the book exactly as it was.
    EXPECT_EQ(b.duplicate("nope"), std::nullopt);
    EXPECT_EQ(b, before);
}

TEST(FlowOps, GetReturnsTheFirstOfSharedIds) {
    FlowBook b;
    b.flow = {FlowDef{"x", "first", {}}, FlowDef{"x", "second", {}}};
    // With shared ids, get returns the first match as a mutable pointer into flow, so edits
    // through it change the book. A missing id gives nullptr.
    ASSERT_NE(b.get("x"), nullptr);
    EXPECT_EQ(b.get("x")->label, "first");
    EXPECT_EQ(b.get("y"), nullptr);
    b.get("x")->label = "changed";
    EXPECT_EQ(b.flow[0].label, "changed");
}

TEST(FlowOps, RemoveNodeDropsItAndItsReferences) {
    FlowDef f = FlowBook::defaults().flow[0];
    // Removing draft_commit also strips it from the deps of commit and draft_pr, which are left
    // with none. open_pr's deps never named it and stay as they were.
    f.remove_node("draft_commit");
    EXPECT_EQ(ids(f.node), (V{"preflight", "scan", "commit", "draft_pr", "push", "open_pr"}));
    EXPECT_TRUE(f.node[2].deps.empty());
    EXPECT_TRUE(f.node[3].deps.empty());
    EXPECT_EQ(f.node[5].deps, (V{"push", "draft_pr"}));

    FlowDef before = f;
    // Removing an id that no node has changes nothing.
    f.remove_node("nothing");
    EXPECT_EQ(f, before);

    // Every node named a goes, as does every occurrence of a in deps, repeats included. A dep on
    // the unknown c survives.
    FlowDef dup = flow({node("a", "preflight"), node("b", "sync", {"a", "c", "a"}), node("a", "sync")});
    dup.remove_node("a");
    EXPECT_EQ(ids(dup.node), V{"b"});
    EXPECT_EQ(dup.node[0].deps, V{"c"});
}

TEST(FlowOps, FirstNodeAndFromCatalogue) {
    // first_node is the id of the earliest node with no deps, in flow order. It is empty when no
    // node qualifies, including for an empty flow. In the last flow, b wins over c by position.
    EXPECT_EQ(FlowBook::defaults().flow[0].first_node(), "preflight");
    EXPECT_EQ(flow({node("a", "sync", {"b"}), node("b", "sync", {"a"})}).first_node(), "");
    EXPECT_EQ(flow({}).first_node(), "");
    EXPECT_EQ(flow({node("a", "sync", {"b"}), node("b", "sync"), node("c", "sync")}).first_node(), "b");

    // An unknown step key still yields a node: id and step as given, empty title, subtitle, deps
    // and config, and no gate.
    NodeDef n = NodeDef::from_catalogue("x", "unknown_step");
    EXPECT_EQ(n, (NodeDef{"x", "unknown_step", "", "", {}, std::nullopt, {}}));
    NodeDef g = n;
    g.gated = false;
    EXPECT_NE(n, g);  // an absent gate equals only an absent one
}

TEST(Validate, FindingsAndTheirOrder) {
    struct Case {
        std::string name;
        FlowDef flow;
        std::vector<Problem> want;
    };
    // Expected problems per flow, in the exact order validate emits them. The combined case shows
    // that order: duplicate ids, unknown steps, self deps, unknown deps, missing root, then one
    // cycle problem listing every unplaced node in flow order, then missing inputs. Within a node,
    // missing settings come before missing inputs. A node caught in a cycle is still checked for
    // inputs, as s is. Shared ids yield one duplicate problem per extra node.
    const std::vector<Case> cases = {
        {"empty", flow({}), {Problem::empty()}},
        {"built-in 1", FlowBook::defaults().flow[0], {}},
        {"built-in 2", FlowBook::defaults().flow[1], {}},
        {"self dep",
         flow({node("a", "preflight", {"a"})}),
         {Problem::self_dep("a"), Problem::no_root(), Problem::cycle({"a"})}},
        {"mutual deps behind a root",
         flow({node("r", "preflight"), node("a", "preflight", {"b"}), node("b", "preflight", {"a"})}),
         {Problem::cycle({"a", "b"})}},
        {"unknown dep lands in the cycle with its dependants",
         flow({node("r", "preflight"), node("n", "preflight", {"x"}), node("m", "preflight", {"n"}),
               node("k", "preflight", {"r"})}),
         {Problem::unknown_dep("n", "x"), Problem::cycle({"n", "m"})}},
        {"three shared ids",
         flow({node("p", "preflight"), node("p", "preflight"), node("p", "preflight")}),
         {Problem::duplicate_id("p"), Problem::duplicate_id("p")}},
        {"unknown step",
         flow({node("a", "nope"), node("b", "Sync", {"a"})}),
         {Problem::unknown_step("a", "nope"), Problem::unknown_step("b", "Sync")}},
        {"scan without preflight", flow({node("s", "scan_changes")}), {Problem::missing_input("s", "base")}},
        {"scan behind preflight", flow({node("p", "preflight"), node("s", "scan_changes", {"p"})}), {}},
        {"dep written twice is checked twice",
         flow({node("r", "preflight"), node("a", "preflight", {"x", "x"})}),
         {Problem::unknown_dep("a", "x"), Problem::unknown_dep("a", "x"), Problem::cycle({"a"})}},
        {"blank command",
         flow({node("s", "run_script", {}, {{"command", " \t\u3000"}, {"stdin", ""}})}),
         {Problem::missing_setting("s", "command")}},
        {"command set", flow({node("s", "run_script", {}, {{"command", "make"}})}), {}},
        {"remote with nothing set",
         flow({node("r", "run_remote")}),
         {Problem::missing_setting("r", "host"), Problem::missing_setting("r", "command")}},
        {"only ancestors count",
         flow({node("root", "preflight"), node("c", "commit", {"root"}), node("p", "push", {"root"})}),
         {Problem::missing_input("c", "branch_name"), Problem::missing_input("c", "commit_subject"),
          Problem::missing_input("c", "commit_body"), Problem::missing_input("c", "commit_paths"),
          Problem::missing_input("p", "work_branch")}},
        {"settings before inputs, node by node",
         flow({node("a", "run_remote"), node("b", "scan_changes")}),
         {Problem::missing_setting("a", "host"), Problem::missing_setting("a", "command"),
          Problem::missing_input("b", "base")}},
        {"every kind at once",
         flow({node("a", "preflight", {"a"}), node("a", "bogus", {"zz"}), node("s", "scan_changes", {"a"})}),
         {Problem::duplicate_id("a"), Problem::unknown_step("a", "bogus"), Problem::self_dep("a"),
          Problem::unknown_dep("a", "zz"), Problem::no_root(), Problem::cycle({"a", "a", "s"}),
          Problem::missing_input("s", "base")}},
    };
    // Whole vectors are compared, so order and count both matter. A dep written twice is reported
    // twice, and a command of only a space, a tab and an ideographic space counts as missing.
    for (const Case& c : cases) EXPECT_EQ(validate(c.flow), c.want) << c.name;
}

TEST(Validate, AncestorWithASharedIdUsesTheLastNode) {
    // Two nodes called p: the later one (a script) decides what p produces.
    FlowDef f = flow(
        {node("p", "preflight"), node("p", "run_script", {}, {{"command", "x"}}), node("s", "scan_changes", {"p"})});
    std::vector<Problem> got = validate(f);
    // The first p would have supplied base, yet s is still reported, and the shared id adds its
    // own duplicate problem.
    EXPECT_EQ(got, (std::vector<Problem>{Problem::duplicate_id("p"), Problem::missing_input("s", "base")}));
}

TEST(Validate, CommandStepOutputsAreNamedAfterTheirNode) {
    // Nothing in the catalogue reads "{id}_output", but the expansion feeds validation all the same.
    FlowDef f = flow({node("deploy", "run_script", {}, {{"command", "x"}}), node("p", "preflight", {"deploy"})});
    // The produced name is deploy_output, not "{id}_output". Neither node needs anything, so
    // validate reports nothing.
    EXPECT_TRUE(validate(f).empty());
}

TEST(ProblemTexts, MessagesAndDebugTexts) {
    struct Case {
        Problem p;
        std::string message;
        std::string debug;
    };
    // message is the user-facing sentence. debug prints the variant name with its fields, strings
    // in double quotes. A cycle joins its ids with arrows, and a single id gets none.
    const Case cases[] = {
        {Problem::empty(), "This flow has no steps.", "Empty"},
        {Problem::no_root(),
         "Every step depends on another, so nothing can start. At least one step needs no dependencies.", "NoRoot"},
        {Problem::duplicate_id("a"), "Two steps are both called `a`.", "DuplicateId(\"a\")"},
        {Problem::unknown_step("a", "x"), "`a` uses the step `x`, which does not exist.",
         "UnknownStep { node: \"a\", key: \"x\" }"},
        {Problem::unknown_dep("a", "x"), "`a` depends on `x`, which is not in this flow.",
         "UnknownDep { node: \"a\", dep: \"x\" }"},
        {Problem::self_dep("a"), "`a` depends on itself.", "SelfDep(\"a\")"},
        {Problem::cycle({"a"}), "These steps depend on each other in a loop: a.", "Cycle([\"a\"])"},
        {Problem::cycle({"a", "b", "c"}), "These steps depend on each other in a loop: a → b → c.",
         "Cycle([\"a\", \"b\", \"c\"])"},
        {Problem::missing_input("a", "base"), "`a` reads `base`, but nothing it depends on produces it.",
         "MissingInput { node: \"a\", key: \"base\" }"},
        {Problem::missing_setting("a", "command"), "`a` needs its command filled in before it can run.",
         "MissingSetting { node: \"a\", label: \"command\" }"},
        {Problem::duplicate_id("q\"\\\n"), "Two steps are both called `q\"\\\n`.", "DuplicateId(\"q\\\"\\\\\\n\")"},
    };
    // The last case shows debug escaping quote, backslash and newline, while message keeps them
    // raw inside the backticks.
    for (const Case& c : cases) {
        EXPECT_EQ(c.p.message(), c.message);
        EXPECT_EQ(c.p.debug(), c.debug);
    }
    EXPECT_EQ(messages(validate(flow({}))), V{"This flow has no steps."});
    // With the host set, only the missing command is left.
    EXPECT_EQ(messages(validate(flow({node("s", "run_remote", {}, {{"host", "h"}})}))),
              V{"`s` needs its command filled in before it can run."});
}

// topological_order places nodes in waves. Each wave holds every remaining node whose deps were
// all placed in earlier waves, in flow order. Ordering stops when a wave would be empty. In the
// mixed case, the first wave is b and a; c waits for a's wave to end, and d follows c.
TEST(Ordering, TopologicalWaves) {
    EXPECT_EQ(topological_order(FlowBook::defaults().flow[0]),
              (V{"preflight", "scan", "draft_commit", "commit", "draft_pr", "push", "open_pr"}));
    EXPECT_EQ(topological_order(FlowBook::defaults().flow[1]),
              (V{"preflight", "find_pr", "pr_status", "pr_diff", "analyse", "merge", "sync"}));
    // Flow order inside a wave; a dep placed in the same wave does not count.
    EXPECT_EQ(topological_order(flow(
                  {node("c", "sync", {"a"}), node("b", "sync"), node("a", "sync"), node("d", "sync", {"c", "b"})})),
              (V{"b", "a", "c", "d"}));
    // Nodes in a loop, and anything behind them, never become ready and are left out.
    EXPECT_EQ(topological_order(flow({node("r", "sync"), node("a", "sync", {"b"}), node("b", "sync", {"a"})})), V{"r"});
    EXPECT_EQ(topological_order(flow({})), V{});
    // A repeated id is placed once per node.
    EXPECT_EQ(topological_order(flow({node("x", "sync"), node("x", "sync")})), (V{"x", "x"}));
}

TEST(Ordering, AncestorsCanDependOnAndDefaultDeps) {
    FlowDef f1 = FlowBook::defaults().flow[0];
    // ancestors is the transitive set of dep ids reached from the named node. The first node and
    // an unknown id have none.
    EXPECT_EQ(ancestors(f1.node, "open_pr"),
              (std::set<std::string>{"commit", "draft_commit", "draft_pr", "preflight", "push", "scan"}));
    EXPECT_TRUE(ancestors(f1.node, "preflight").empty());
    EXPECT_TRUE(ancestors(f1.node, "ghost").empty());
    FlowDef loop = flow({node("a", "sync", {"b"}), node("b", "sync", {"a", "x"})});
    // In a loop the walk returns to the node itself, so a is its own ancestor. Unknown dep ids
    // such as x are included.
    EXPECT_EQ(ancestors(loop.node, "a"), (std::set<std::string>{"a", "b", "x"}));

    // can_depend_on(flow, node, dep) refuses a self dep, and a dep that already descends from the
    // node, since either would close a loop. An existing ancestor or an unrelated sibling is
    // allowed.
    EXPECT_FALSE(can_depend_on(f1, "scan", "scan"));
    EXPECT_FALSE(can_depend_on(f1, "preflight", "open_pr"));
    EXPECT_TRUE(can_depend_on(f1, "open_pr", "scan"));
    EXPECT_TRUE(can_depend_on(f1, "commit", "draft_pr"));

    // default_deps returns the given node when it exists. For an empty or unknown id it returns
    // the nodes no other node depends on, in flow order: f1 yields its one end node, open_pr, and
    // an empty flow yields none.
    EXPECT_EQ(default_deps(f1, "scan"), V{"scan"});
    EXPECT_EQ(default_deps(f1, ""), V{"open_pr"});
    EXPECT_EQ(default_deps(f1, "ghost"), V{"open_pr"});
    EXPECT_EQ(default_deps(flow({node("a", "sync"), node("b", "sync", {"a"})}), ""), V{"b"});
    EXPECT_EQ(default_deps(flow({node("a", "sync"), node("b", "sync")}), ""), (V{"a", "b"}));
    EXPECT_EQ(default_deps(flow({}), "x"), V{});
}

TEST(Runnable, OnlyFlowsWithoutProblemsInBookOrder) {
    FlowBook b = FlowBook::defaults();
    b.flow.insert(b.flow.begin() + 1, flow({}));
    b.flow.push_back(FlowDef{"s", "S", {node("s", "run_script", {}, {{"command", "ls"}})}});
    // runnable keeps pointers into flow for the flows validate finds nothing in, in book order.
    // The empty flow inserted at index 1 is skipped and the script flow at index 3 is kept.
    std::vector<const FlowDef*> r = b.runnable();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], &b.flow[0]);
    EXPECT_EQ(r[1], &b.flow[2]);
    EXPECT_EQ(r[2], &b.flow[3]);
}

namespace {

// The rules written out the plain way (one ancestor walk per node, waves by
// rescanning), to hold the linear implementation to the same answers.
V reference_order(const FlowDef& f) {
    // Pointers into f.node for the nodes not yet placed, in flow order.
    std::vector<const NodeDef*> remaining;
    for (const NodeDef& n : f.node) remaining.push_back(&n);
    V result;
    std::set<std::string> placed;
    for (;;) {
        std::vector<const NodeDef*> wave;
        // A node is ready once all its deps are in placed. placed grows only after the wave, so a
        // dep placed in the same wave does not count.
        for (const NodeDef* n : remaining)
            if (std::all_of(n->deps.begin(), n->deps.end(), [&](const std::string& d) { return placed.contains(d); }))
                wave.push_back(n);
        // No ready node means the rest sit in loops or behind unknown deps; they are left out.
        if (wave.empty()) return result;
        std::set<std::string> wave_ids;
        for (const NodeDef* n : wave) wave_ids.insert(n->id);
        // Removal is by id, so every remaining node that shares an id with a wave member leaves
        // too, even if its own deps were not met. Only the ready ones are written to result.
        std::erase_if(remaining, [&](const NodeDef* n) { return wave_ids.contains(n->id); });
        for (const NodeDef* n : wave) result.push_back(n->id);
        placed.insert(wave_ids.begin(), wave_ids.end());
    }
}

std::vector<Problem> reference_inputs(const FlowDef& f) {
    // Later nodes overwrite earlier ones, so a shared id maps to its last node.
    std::map<std::string, const NodeDef*> last;
    for (const NodeDef& n : f.node) last[n.id] = &n;
    std::vector<Problem> out;
    for (const NodeDef& n : f.node) {
        const catalogue::StepInfo* info = catalogue::by_key(n.step);
        // Nodes with an unknown step have no needs to check.
        if (!info) continue;
        std::set<std::string> anc = ancestors(f.node, n.id);
        // Needs and produces are expanded with the relevant node's id before names are compared.
        for (const std::string& need : catalogue::expand(info->needs, n.id)) {
            bool found = false;
            for (const std::string& a : anc) {
                auto it = last.find(a);
                // An ancestor may be a dep id that no node has; it produces nothing.
                if (it == last.end()) continue;
                const catalogue::StepInfo* ai = catalogue::by_key(it->second->step);
                if (!ai) continue;
                V made = catalogue::expand(ai->produces, a);
                found = found || std::find(made.begin(), made.end(), need) != made.end();
            }
            // One problem per unmet need, in the order the needs are listed.
            if (!found) out.push_back(Problem::missing_input(n.id, need));
        }
    }
    return out;
}

}  // namespace

TEST(Validate, LinearChecksAgreeWithTheRulesOnRandomFlows) {
    // Small id pools make shared ids, self deps, unknown deps and loops common.
    const char* const steps[] = {"preflight", "scan_changes", "draft_commit", "commit",     "draft_pr",
                                 "push",      "open_pr",      "find_pr",      "pr_status",  "pr_diff",
                                 "analyse",   "merge",        "sync",         "run_script", "nope"};
    // Fixed seed: every run builds the same 3000 flows, so a failing round number can be replayed.
    std::mt19937 rng(5);
    auto upto = [&](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };
    int with_inputs_missing = 0, with_cycles = 0;
    for (int round = 0; round < 3000; ++round) {
        FlowDef f = flow({});
        // Up to nine nodes, with ids drawn from n0 to n(count+2). There are more names than nodes,
        // so some deps point nowhere while ids still collide often.
        int count = upto(9);
        int pool = count + 2;
        for (int i = 0; i < count; ++i) {
            NodeDef n;
            n.id = "n" + std::to_string(upto(pool));
            // The last step key, nope, is unknown to the catalogue.
            n.step = steps[upto(static_cast<int>(std::size(steps)) - 1)];
            // A command keeps script nodes free of setting problems.
            if (n.step == "run_script") n.config["command"] = "x";
            // About a quarter of the nodes get no deps; the rest get one to three.
            int deps = upto(3) == 0 ? 0 : upto(2) + 1;
            for (int d = 0; d < deps; ++d) n.deps.push_back("n" + std::to_string(upto(pool)));
            f.node.push_back(std::move(n));
        }
        // ASSERT stops at the first round that disagrees and reports its number.
        ASSERT_EQ(topological_order(f), reference_order(f)) << round;
        std::vector<Problem> got = validate(f);
        std::vector<Problem> inputs;
        for (const Problem& p : got) {
            if (p.kind == K::MissingInput) inputs.push_back(p);
            with_cycles += p.kind == K::Cycle;
        }
        ASSERT_EQ(inputs, reference_inputs(f)) << round;
        with_inputs_missing += !inputs.empty();
    }
    // The random flows must reach both checks often.
    EXPECT_GT(with_inputs_missing, 500);
    EXPECT_GT(with_cycles, 500);
}
