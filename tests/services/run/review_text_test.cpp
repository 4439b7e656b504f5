/*
 * Checks the pure text helpers of the review step: log distilling, ANSI stripping, job-id
 * extraction, check-word classification and the merge proposal and failure texts. Each test is
 * table driven, and each failing expectation carries its case's name or input. The check-word test
 * also runs every entry through the repository probe's rollup, so the two classifications cannot
 * drift apart. The proposal tests build a RunState with only the artifacts the text reads and
 * compare the whole rendered string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/clients/probe.hpp"
#include "services/run/review.hpp"

namespace review = services::review;
namespace probe = services::probe;
using services::catalogue::StepKind;
using services::graph::RunState;

namespace {

std::string lines(int from, int to, const std::string& prefix = "line ") {
    std::string out;
    for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + (i < to ? "\n" : "");
    return out;
}

// A failed job's log as gh prints it: job, step, timestamp, text.
std::string gh_line(const std::string& text) { return "build\tRun tests\t2024-05-01T12:00:00.1234567Z " + text; }

// distil_log drops job and step prefixes before the last tab, leading timestamps, colour codes,
// marker-only lines and blank lines. If an error marker is found, it keeps the first error line
// with its marker text removed, plus up to max kept lines before it. Otherwise it keeps the last
// max + 1 kept lines.
TEST(ReviewDistilLog, Cases) {
    struct Case {
        const char* name;
        std::string log;
        std::size_t max;
        std::string want;
    };
    // fifty carries gh's job, step and timestamp prefix on every line, while seventy is plain.
    // Both kinds of input must come out alike.
    std::string fifty;
    for (int i = 1; i <= 50; ++i) fifty += gh_line("line " + std::to_string(i)) + "\n";
    std::string seventy;
    for (int i = 1; i <= 70; ++i) seventy += "line " + std::to_string(i) + "\n";

    // Traces: with an error marker after fifty lines and max 30, the kept lines are 21 to 50 plus
    // "boom twice", and a second marker inside that line is also removed. With seventy unmarked
    // lines, the last 31 kept lines are 40 to 70. With max 0, only the error line is left.
    std::vector<Case> cases = {
        {"job prefixes and timestamps go, the error line ends it",
         gh_line("\xEF\xBB\xBFstarting") + "\r\n" + gh_line("##[group]Run make") + "\r\n" + gh_line("make: ***") +
             "\r\n" + gh_line("##[error]Process completed with exit code 2.") + "\r\n" + gh_line("after the error"),
         30, "starting\nmake: ***\nProcess completed with exit code 2."},
        {"the first error line and thirty before it",
         fifty + gh_line("##[error]boom ##[error]twice") + "\n" + gh_line("##[error]second") + "\n", 30,
         lines(21, 50) + "\nboom twice"},
        {"without a marker the last max + 1 kept lines", seventy, 30, lines(40, 70)},
        {"only markers and blank lines", "##[group]x\n\n   \n##[endgroup]\n  ##[warning]careful\n\t\n", 30, ""},
        {"empty log", "", 30, ""},
        {"timestamp word of 20 bytes is cut, 19 is kept",
         "2024-05-01T12:00:00Z kept after\n2024-05-01T12:00:0Z whole line", 30,
         "kept after\n2024-05-01T12:00:0Z whole line"},
        {"a long first word without Z or without T stays whole",
         "2024-05-01T12:00:00.0 no zed\n2024-05-01-12:00:00.0Z no tee", 30,
         "2024-05-01T12:00:00.0 no zed\n2024-05-01-12:00:00.0Z no tee"},
        {"a line whose part after the last tab is empty disappears", "a\tb\t\nreal\t  indented text", 30,
         "  indented text"},
        {"colour codes are removed before the filters", "\x1b[36;1m##[group]Run\x1b[0m\n\x1b[31mred\x1b[0m", 30, "red"},
        {"error at the very first line", "##[error]first\nsecond", 30, "first"},
        {"max zero keeps the error line alone", "one\ntwo\n##[error]three", 0, "three"},
    };
    for (const auto& c : cases) EXPECT_EQ(review::distil_log(c.log, c.max), c.want) << c.name;
}

// ESC and the single character after it are dropped, even a multi-byte one. After "ESC [",
// everything up to and including the first letter goes, and a sequence with no letter swallows the
// rest of the string. Any other sequence loses only its first two characters.
TEST(ReviewStripAnsi, Cases) {
    struct Case {
        std::string in;
        std::string want;
    };
    std::vector<Case> cases = {
        {"plain text, unchanged ✓", "plain text, unchanged ✓"},
        {"\x1b[31mred\x1b[0m", "red"},
        {"\x1b[1;38;5;196mbold\x1b[m end", "bold end"},
        {"a\x1b"
         "Xb",
         "ab"},  // escape and any other character
        {"a\x1b\xC3\xA9"
         "b",
         "ab"},                                       // the character after it may be multi-byte
        {"\x1b[38;5;1m€x", "€x"},                     // parameters end at the final letter only
        {"end\x1b", "end"},                           // escape at the very end
        {"cut \x1b[12;", "cut "},                     // unterminated sequence swallows the rest
        {"\x1b]0;title\x07rest", "0;title\x07rest"},  // only ESC and "]" go
    };
    for (const auto& c : cases) EXPECT_EQ(review::strip_ansi(c.in), c.want) << c.in;
}

// The id is the part after the last "/job/". It must run to the end of the address and be ASCII
// digits only, so a query, a trailing slash, an empty id, mixed characters or non-ASCII digits all
// give nullopt.
TEST(ReviewJobId, Cases) {
    struct Case {
        std::string address;
        std::optional<std::string> want;
    };
    std::vector<Case> cases = {
        {"https://github.com/o/r/actions/runs/99/job/123", "123"},
        {"https://github.com/o/r/actions/runs/1/job/5/job/77", "77"},
        {"https://github.com/o/r/actions/runs/99/job/123?pr=4", std::nullopt},
        {"https://github.com/o/r/actions/runs/99/job/123/", std::nullopt},
        {"https://github.com/o/r/actions/runs/99/job/", std::nullopt},
        {"https://github.com/o/r/actions/runs/99/job/12a", std::nullopt},
        {"https://github.com/o/r/actions/runs/99/job/١٢", std::nullopt},  // digits, but not ASCII
        {"https://ci.example.com/build/5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(review::job_id(c.address), c.want) << c.address;
}

// The words must agree with what the repository probe shows for the same rollup.
TEST(ReviewCheckWord, ClassesAndProbeAgree) {
    using nlohmann::json;
    struct Case {
        json entry;
        std::string want;
    };
    std::vector<Case> cases = {
        {{{"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "SUCCESS"}}, "pass"},
        {{{"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "NEUTRAL"}}, "pass"},
        {{{"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "SKIPPED"}}, "pass"},
        {{{"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "FAILURE"}}, "fail"},
        {{{"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "CANCELLED"}}, "fail"},
        {{{"name", "a"}, {"status", "IN_PROGRESS"}, {"conclusion", ""}}, "pending"},
        {{{"name", "a"}, {"status", "QUEUED"}}, "pending"},
        {{{"name", "a"}, {"status", "PENDING"}}, "pending"},
        {{{"name", "a"}, {"status", "WAITING"}, {"conclusion", ""}}, "pending"},
        {{{"name", "a"}, {"status", "REQUESTED"}}, "pending"},
        {{{"context", "ci/x"}, {"state", "SUCCESS"}}, "pass"},
        {{{"context", "ci/x"}, {"state", "PENDING"}}, "pending"},
        {{{"context", "ci/x"}, {"state", "EXPECTED"}}, "pending"},
        {{{"context", "ci/x"}, {"state", "ERROR"}}, "fail"},
        {{{"context", "ci/x"}, {"state", "FAILURE"}}, "fail"},
        {json::object(), "fail"},
        {{{"status", "COMPLETED"}, {"conclusion", "success"}}, "fail"},  // words compare exactly
    };
    // Each entry is classified twice: alone by check_word, and as a one-element rollup by the
    // probe. The probe's state is mapped to the same three words, with any state other than
    // Failing or Pending read as pass.
    for (const auto& c : cases) {
        EXPECT_EQ(review::check_word(c.entry), c.want) << c.entry.dump();
        auto state = probe::rollup_state(json::array({c.entry}));
        std::string probe_word = state == probe::ChecksState::Failing   ? "fail"
                                 : state == probe::ChecksState::Pending ? "pending"
                                                                        : "pass";
        EXPECT_EQ(probe_word, c.want) << "probe disagrees on " << c.entry.dump();
    }
}

// Holds every artifact the merge proposal reads, with a fixed PR number of 42, so a test only has
// to vary the forge.
RunState merge_run(const std::string& forge) {
    RunState s;
    s.artifacts = {{"forge", forge},
                   {"pr_number", "42"},
                   {"checks_summary", "2 passing, 0 failing, 0 pending\n  pass     build\n  pass     lint"},
                   {"merge_state", "CLEAN"},
                   {"checks_detail", ""},
                   {"verdict", "looks_safe"},
                   {"analysis", "Nothing concrete."}};
    return s;
}

const std::string kCiRule = "── CI ────────────────────────────────";
const std::string kModelRule = "── Model ─────────────────────────────";

// The rule lines are picked out by their leading bytes. The loop runs while start <= size, and the
// min with size turns npos into the end of the text, so a last line without a newline is still
// checked.
TEST(ReviewMergeProposal, RulesAreThirtyEightCharactersWide) {
    // Measured on the text the step shows, not on this file's own constants.
    auto chars = [](const std::string& s) {
        std::size_t n = 0;
        // Counts characters by skipping UTF-8 continuation bytes. A 38-character CI rule is 2 + 1
        // + 2 + 1 + 32 characters, and the word starts at byte 7 because each leading U+2500 takes
        // three bytes.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    RunState s;
    s.artifacts = {{"pr_number", "3"}};
    std::string text = review::proposal(StepKind::Merge, s);
    std::vector<std::string> rules;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, nl - start);
        if (line.rfind("\xE2\x94\x80\xE2\x94\x80 ", 0) == 0) rules.push_back(line);
        start = nl + 1;
    }
    ASSERT_EQ(rules.size(), 2u) << text;
    for (const auto& rule : rules) {
        EXPECT_EQ(chars(rule), 38u) << rule;
        // Only U+2500 after the word.
        std::string word = rules[0] == rule ? "CI" : "Model";
        std::string tail = rule.substr(7 + word.size() + 1);
        EXPECT_EQ(rule.substr(7, word.size()), word);
        for (std::size_t i = 0; i < tail.size(); i += 3) EXPECT_EQ(tail.substr(i, 3), "\xE2\x94\x80") << rule;
    }
}

// The proposal is the merge command, then the CI rule with the checks summary and merge state,
// then the Model rule with the verdict and analysis. Any forge other than azure renders the gh
// command.
TEST(ReviewMergeProposal, TextsPerForge) {
    const std::string rest =
        "\n\n" + kCiRule +
        "\n2 passing, 0 failing, 0 pending\n  pass     build\n  pass     lint\nmerge state: CLEAN\n\n" + kModelRule +
        "\nverdict: looks_safe\n\nNothing concrete.";
    struct Case {
        std::string forge;
        std::string command;
    };
    std::vector<Case> cases = {
        {"github", "gh pr merge 42 --squash --delete-branch"},
        {"azure", "az repos pr update --id 42 --status completed --delete-source-branch true --output none"},
        // The step refuses other forges; the text still shows what a merge would be.
        {"unsupported:git.example.com", "gh pr merge 42 --squash --delete-branch"},
        {"", "gh pr merge 42 --squash --delete-branch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(review::proposal(StepKind::Merge, merge_run(c.forge)), c.command + rest) << c.forge;
}

// Missing artifacts render as empty values, yet both rules and their labels still appear.
TEST(ReviewMergeProposal, WithoutChecksOrAnalysisBothRulesStay) {
    RunState s;
    s.artifacts = {{"pr_number", "3"}};
    EXPECT_EQ(review::proposal(StepKind::Merge, s), "gh pr merge 3 --squash --delete-branch\n\n" + kCiRule +
                                                        "\n\nmerge state: \n\n" + kModelRule + "\nverdict: \n\n");
}

// Only Merge has proposal text; every other listed kind gets an empty string even with full merge
// artifacts.
TEST(ReviewMergeProposal, OtherKindsHaveNoText) {
    for (auto k : {StepKind::Preflight, StepKind::FindPr, StepKind::PrStatus, StepKind::PrDiff, StepKind::Analyse,
                   StepKind::Sync, StepKind::OpenPr, StepKind::RunRemote})
        EXPECT_EQ(review::proposal(k, merge_run("github")), "") << int(k);
}

// merge_failure keeps the given text as the message unchanged. It adds the abandon remedy only for
// the not-mergeable refusal wording, and texts that merely mention mergeability get none.
TEST(ReviewMergeFailure, AbandonRemedyOnlyWhenNotMergeable) {
    auto f =
        review::merge_failure("17", "X Pull request #17 is not mergeable: the merge commit cannot be cleanly created.");
    EXPECT_EQ(f.message, "X Pull request #17 is not mergeable: the merge commit cannot be cleanly created.");
    ASSERT_EQ(f.remedies.size(), 1u);
    const auto& r = f.remedies[0];
    EXPECT_EQ(r.label, "Abandon — close #17 without merging");
    EXPECT_EQ(r.program, "gh");
    const std::string comment =
        "Closing — conflicts with the base branch and this run is being abandoned rather than resolved.";
    EXPECT_EQ(r.args, (std::vector<std::string>{"pr", "close", "17", "--comment", comment}));
    EXPECT_EQ(r.command, "gh pr close 17 --comment " + comment);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(r.running);
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(r.retry);

    for (const char* other : {"GraphQL: Pull request is in clean status", "Not Mergeable", "mergeable: false"}) {
        auto g = review::merge_failure("17", other);
        EXPECT_EQ(g.message, other);
        EXPECT_TRUE(g.remedies.empty()) << other;
    }
}

}  // namespace
