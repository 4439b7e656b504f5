/*
 * Pins down the fixed step catalogue: the order, kinds and flags of every STEPS entry, exact-match
 * lookup through by_key, the needs and produces artifact lists and the user-facing texts, the
 * settings of the two command steps, and how expand puts a node id in place of "{id}". Every test
 * reads the same static data. The single helper copies string_view spans into owned strings, so
 * whole lists compare with vector equality.
 */
#include "services/model/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace cat = services::catalogue;
using cat::StepKind;

namespace {

// Copies each view into an owned string, so a needs or produces list can be compared with a V
// literal and printed when an expectation fails.
std::vector<std::string> strs(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }
using V = std::vector<std::string>;

}  // namespace

TEST(Catalogue, EntriesInPaletteOrderWithTheirKindsAndFlags) {
    struct Row {
        std::string_view key;
        StepKind kind;
        bool model, gated, test;
    };
    // One row per entry, in palette order. The loop below pairs row i with STEPS[i], so a new step
    // needs its row inserted at the same position.
    const Row rows[] = {
        {"preflight", StepKind::Preflight, false, false, false},
        {"scan_changes", StepKind::Scan, false, true, false},
        {"scan_changes_auto", StepKind::Scan, false, false, false},
        {"draft_commit", StepKind::DraftCommit, true, false, false},
        {"commit", StepKind::Commit, false, true, false},
        {"draft_pr", StepKind::DraftPr, true, false, false},
        {"push", StepKind::Push, false, true, false},
        {"open_pr", StepKind::OpenPr, false, true, false},
        {"find_pr", StepKind::FindPr, false, false, false},
        {"pr_status", StepKind::PrStatus, false, false, false},
        {"pr_diff", StepKind::PrDiff, false, true, false},
        {"analyse", StepKind::Analyse, true, false, false},
        {"merge", StepKind::Merge, false, true, false},
        {"sync", StepKind::Sync, false, false, false},
        {"run_script", StepKind::RunScript, false, true, false},
        {"run_remote", StepKind::RunRemote, false, true, true},
    };
    // ASSERT rather than EXPECT: a count mismatch must stop the test before the loop indexes STEPS
    // past its end.
    ASSERT_EQ(cat::STEPS.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const cat::StepInfo& s = cat::STEPS[i];
        SCOPED_TRACE(std::string(rows[i].key));
        EXPECT_EQ(s.key, rows[i].key);
        EXPECT_EQ(s.kind, rows[i].kind);
        EXPECT_EQ(s.model, rows[i].model);
        EXPECT_EQ(s.gated, rows[i].gated);
        EXPECT_EQ(s.connection_test, rows[i].test);
        // Pointer equality: by_key must hand back the entry inside STEPS itself, found by its key.
        EXPECT_EQ(cat::by_key(rows[i].key), &s);
        // Only the two command steps have settings, and only they use "{id}".
        bool command = s.kind == StepKind::RunScript || s.kind == StepKind::RunRemote;
        EXPECT_EQ(!s.config_fields.empty(), command);
        // A produced name holds "{id}" exactly when the step is a command step, so command-step
        // artifacts are named after the node that runs them.
        for (std::string_view p : s.produces) EXPECT_EQ(p.find("{id}") != std::string_view::npos, command);
        EXPECT_FALSE(s.title.empty());
        EXPECT_FALSE(s.description.empty());
    }
}

TEST(Catalogue, LookupIsExact) {
    // Wrong case, surrounding spaces, prefixes of real keys, a key with one extra character and
    // the empty string all miss. by_key neither trims nor matches prefixes.
    for (std::string_view k : {"Sync", "sync ", " preflight", "", "scan", "run", "run_remote_"})
        EXPECT_EQ(cat::by_key(k), nullptr) << '"' << k << '"';
    // scan_changes is a prefix of scan_changes_auto, yet each resolves to its own entry, at
    // indices 1 and 2.
    EXPECT_EQ(cat::by_key("scan_changes_auto"), &cat::STEPS[2]);
    EXPECT_EQ(cat::by_key("scan_changes"), &cat::STEPS[1]);
}

TEST(Catalogue, ArtifactListsAndTexts) {
    const cat::StepInfo* scan = cat::by_key("scan_changes");
    EXPECT_EQ(strs(scan->needs), V{"base"});
    EXPECT_EQ(strs(scan->produces), (V{"branch", "stat", "diff", "commit_paths", "file_notes", "untracked"}));
    // The auto variant produces the same artifacts in the same order.
    EXPECT_EQ(strs(cat::by_key("scan_changes_auto")->produces), strs(scan->produces));
    EXPECT_EQ(strs(cat::by_key("commit")->needs), (V{"branch_name", "commit_subject", "commit_body", "commit_paths"}));
    EXPECT_EQ(strs(cat::by_key("merge")->needs), (V{"pr_number", "checks_summary", "verdict", "analysis"}));
    EXPECT_EQ(strs(cat::by_key("find_pr")->produces), (V{"pr_number", "pr_title", "pr_url", "pr_base", "pr_head"}));
    EXPECT_TRUE(cat::by_key("preflight")->needs.empty());

    // Texts are compared byte for byte, em dashes and quotation marks included, so any change in
    // wording must update these lines.
    EXPECT_EQ(cat::by_key("draft_commit")->subtitle, "Model call — subject, body, branch name");
    EXPECT_EQ(cat::by_key("scan_changes_auto")->description,
              "The same scan as \"Scan changes\" — same diff, same artifacts — but does not stop for a look first. "
              "For a flow where reviewing the diff up front adds nothing you don't already know.");
    EXPECT_EQ(cat::by_key("push")->subtitle, "git push -u origin <branch>");
}

TEST(Catalogue, SettingsOfTheCommandSteps) {
    const cat::StepInfo* script = cat::by_key("run_script");
    ASSERT_EQ(script->config_fields.size(), 2u);
    // ConfigField supports ==, so the key, label, placeholder, explanatory sentence and both flags
    // of run_script's first field are checked in one comparison.
    EXPECT_EQ(script->config_fields[0],
              (cat::ConfigField{"command", "Command", "./scripts/release.sh --patch",
                                "Run through `sh -c` in the repository root, so pipes and arguments work as they do "
                                "in a terminal.",
                                false, true}));
    EXPECT_EQ(script->config_fields[1].key, "stdin");
    EXPECT_TRUE(script->config_fields[1].multiline);
    EXPECT_FALSE(script->config_fields[1].required);

    const cat::StepInfo* remote = cat::by_key("run_remote");
    struct F {
        std::string_view key, label;
        bool multiline, required;
    };
    // Expected remote fields in display order. Only host and command are required, and unlike
    // run_script's command, this one is multiline.
    const F want[] = {{"host", "Host", false, true},
                      {"command", "Command", true, true},
                      {"identity", "Identity file", false, false},
                      {"port", "Port", false, false},
                      {"stdin", "Answer prompts with", true, false}};
    ASSERT_EQ(remote->config_fields.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(remote->config_fields[i].key, want[i].key);
        EXPECT_EQ(remote->config_fields[i].label, want[i].label);
        EXPECT_EQ(remote->config_fields[i].multiline, want[i].multiline);
        EXPECT_EQ(remote->config_fields[i].required, want[i].required);
    }
    // Only the shape of the host placeholder is fixed: it must contain an @, as a user-at-host
    // example does.
    std::string_view host = remote->config_fields[0].placeholder;
    EXPECT_NE(host.find('@'), std::string_view::npos);
}

TEST(Catalogue, Expand) {
    struct Case {
        V names;
        std::string id;
        V want;
    };
    // Substitution is one left-to-right pass and inserted text is not rescanned. With an empty id,
    // "{i{id}d}" collapses to a literal "{id}" that stays as it is. An unclosed "{id" is left
    // alone, and an empty list stays empty.
    const Case cases[] = {
        {{"{id}_output", "{id}_exit"}, "deploy", {"deploy_output", "deploy_exit"}},
        {{"base"}, "deploy", {"base"}},
        {{"{id}-{id}"}, "x", {"x-x"}},
        {{"{id}"}, "{id}", {"{id}"}},  // inserted text is not expanded again
        {{"{i{id}d}"}, "", {"{id}"}},
        {{"{id"}, "x", {"{id"}},
        {{}, "x", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cat::expand(c.names, c.id), c.want);
    // The real run_script produce list goes through the same substitution, giving node-named
    // outputs such as deploy_output and deploy_exit.
    EXPECT_EQ(cat::expand(cat::by_key("run_script")->produces, "deploy"), (V{"deploy_output", "deploy_exit"}));
}
