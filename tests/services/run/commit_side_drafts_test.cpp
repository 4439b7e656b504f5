/*
 * Tests the two model-backed drafting steps, draft_commit and draft_pr, against a fake Ollama chat
 * endpoint. Each test queues one canned chat answer on the fake model and runs the step through
 * run_task with a fixed diffstat, diff and commit subject in the run state. It then checks both
 * what the step sent (system prompt and user message) and the cleaned summary, detail and
 * artifacts it returned. Further cases cover trimming, stripping of control characters, missing or
 * mistyped JSON members, and model errors passing through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/run/flow.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"

namespace flow = services::flow;
using nlohmann::json;
using services::graph::RunState;
using services::store::LlmConfig;
using services::store::ProviderKind;
using support::FakeModel;
using support::run_task;
using Reply = support::FakeModel::Reply;

namespace {

// Shared by both expected system prompts, between the rules and the schema text. The schema is
// expected with keys in alphabetical order and two-space indentation, so any change in how the
// step renders its schema breaks both exact comparisons below.
const std::string kSuffix =
    "\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no markdown fence:\n";

// The exact system prompt draft_commit must send. It is compared whole, so any wording change in
// the step needs the same change here.
const std::string kCommitSystem =
    "You write git commit messages for a C++ desktop application.\n"
    "Rules:\n"
    "- `subject`: Conventional Commits (feat/fix/chore/docs/refactor/test/perf), imperative mood, at most 72 "
    "characters, no trailing period.\n"
    "- `body`: one to three short lines saying WHY the change was made. Empty string if the subject already says "
    "everything.\n"
    "- `branch`: kebab-case, prefixed with the same type and a slash (e.g. `fix/stale-lockfile`), at most 40 "
    "characters.\n"
    "Describe only what the diff actually shows. Do not invent motivation." +
    kSuffix +
    "{\n"
    "  \"properties\": {\n"
    "    \"body\": {\n      \"type\": \"string\"\n    },\n"
    "    \"branch\": {\n      \"type\": \"string\"\n    },\n"
    "    \"subject\": {\n      \"type\": \"string\"\n    }\n"
    "  },\n"
    "  \"required\": [\n    \"branch\",\n    \"subject\",\n    \"body\"\n  ],\n"
    "  \"type\": \"object\"\n"
    "}";

// The PR schema requires only title and body, so draft_pr asks for no branch name.
const std::string kPrSystem =
    "You write pull request descriptions for a C++ desktop application.\n"
    "Rules:\n"
    "- `title`: one line, at most 72 characters, plain language, no type prefix.\n"
    "- `body`: GitHub markdown with exactly three sections: `## What changed`, `## Why`, `## How to test`.\n"
    "- `## How to test` must name the specific screens, commands or cases this diff touches. Never write a generic "
    "checklist.\n"
    "Describe only what the diff shows." +
    kSuffix +
    "{\n"
    "  \"properties\": {\n"
    "    \"body\": {\n      \"type\": \"string\"\n    },\n"
    "    \"title\": {\n      \"type\": \"string\"\n    }\n"
    "  },\n"
    "  \"required\": [\n    \"title\",\n    \"body\"\n  ],\n"
    "  \"type\": \"object\"\n"
    "}";

// Points an Ollama provider at the fake model's URL. The state carries the artifacts both drafts
// read: stat and diff for the commit, and commit_subject as well for the PR.
class Draft : public ::testing::Test {
protected:
    Draft() {
        config.kind = ProviderKind::Ollama;
        config.ollama_url = model.url();
        state.artifacts = {{"stat", " a.cpp | 2 +-\n 1 file changed"},
                           {"diff", "diff --git a/a.cpp b/a.cpp\n-old\n+new \"quoted\"\n"},
                           {"commit_subject", "fix: keep the lock"}};
    }
    // The object is dumped to a string because the step receives the model's answer as chat text
    // and parses that text as JSON itself.
    void answer(const json& content) { model.queue("/api/chat", Reply::ollama_answer(content.dump())); }
    // Exactly one chat request is expected. With none, a null json is returned, so the test fails
    // on its later comparisons instead of crashing on reqs[0].
    json sent() const {
        auto reqs = model.requests_to("/api/chat");
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? json() : reqs[0].json();
    }

    support::ModelEnv env;
    FakeModel model;
    LlmConfig config;
    RunState state;
};

// Traced cleaning: "  fix: keep the lock  " is trimmed to "fix: keep the lock", and the body loses
// its outer line feeds and space. " Fix/Stale Lock!" becomes "fix/stale-lock": it is trimmed and
// lowercased, the space becomes a hyphen and the "!" is dropped.
TEST_F(Draft, CommitMessageRequestAndAnswer) {
    answer({{"subject", "  fix: keep the lock  "}, {"body", "\n Stale locks blocked builds.\n"},
            {"branch", " Fix/Stale Lock!"}});
    auto r = run_task(flow::draft_commit(config, state));
    ASSERT_TRUE(r.ok()) << r.error().message;

    json body = sent();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], kCommitSystem);
    // The user message is "Diffstat:\n" + stat + "\n\nDiff:\n" + diff. The quotes in the diff
    // reach the model as plain text.
    EXPECT_EQ(body["messages"][1]["content"],
              "Diffstat:\n a.cpp | 2 +-\n 1 file changed\n\nDiff:\ndiff --git a/a.cpp b/a.cpp\n-old\n+new \"quoted\"\n");

    const auto& o = r.value();
    EXPECT_EQ(o.summary, "fix: keep the lock");
    // Detail aligns the labels ("branch:" plus two spaces, "subject:" plus one), then a blank line
    // and the body. Summary is the cleaned subject alone.
    EXPECT_EQ(o.detail, "branch:  fix/stale-lock\nsubject: fix: keep the lock\n\nStale locks blocked builds.");
    // The order branch_name, commit_subject, commit_body matters: the next tests index artifacts
    // [0] and [2].
    EXPECT_EQ(o.artifacts, (flow::Artifacts{{"branch_name", "fix/stale-lock"},
                                            {"commit_subject", "fix: keep the lock"},
                                            {"commit_body", "Stale locks blocked builds."}}));
}

// Traced subject: both escape sequences go whole, BEL and DEL are dropped, and the line feed
// becomes a space, giving "fix: red alert next". The body keeps its tab and turns "\r\n" into
// "\n", while the two-byte C1 control and the escape are removed.
TEST_F(Draft, ControlCharactersFromTheModelNeverReachTheTexts) {
    // Terminal escapes, BEL, DEL and C1 controls; a line feed inside a subject.
    answer({{"subject", "\x1B[31mfix: red\x07 alert\x1B[0m\x7F\nnext"},
            {"body", "Line\x1B[1m one\x07\r\nline\ttwo\xC2\x9B."},
            {"branch", "fix/red"}});
    auto commit = run_task(flow::draft_commit(config, state));
    ASSERT_TRUE(commit.ok()) << commit.error().message;
    EXPECT_EQ(commit.value().summary, "fix: red alert next");
    EXPECT_EQ(commit.value().artifacts, (flow::Artifacts{{"branch_name", "fix/red"},
                                                           {"commit_subject", "fix: red alert next"},
                                                           {"commit_body", "Line one\nline\ttwo."}}));

    // In the PR title, the escape sequence ended by BEL is removed together with the text inside
    // it, and the C1 control is dropped, leaving "Fix locks". In the body, only the clear-screen
    // sequence goes.
    model.queue("/api/chat", Reply::ollama_answer(json{{"title", "\x1B]0;owned\x07" "Fix \xC2\x85locks"},
                                                       {"body", "## What changed\n\x1B[2J- x"}}
                                                      .dump()));
    auto pr = run_task(flow::draft_pr(config, state));
    ASSERT_TRUE(pr.ok()) << pr.error().message;
    EXPECT_EQ(pr.value().artifacts, (flow::Artifacts{{"pr_title", "Fix locks"}, {"pr_body", "## What changed\n- x"}}));
}

TEST_F(Draft, CommitAnswersWithMissingOrMistypedMembers) {
    // An empty failure means the case must succeed, and only then is branch compared.
    struct Case {
        json answer;
        std::string failure;  // empty: succeeds
        std::string branch;
    };
    // First case: no branch member yields the fallback "corvane/change". A subject that is a
    // number, absent, or only spaces counts as empty and fails, even when a branch is given.
    std::vector<Case> cases = {
        {{{"subject", "feat: a"}, {"body", nullptr}}, "", "corvane/change"},
        {{{"subject", 42}, {"branch", "x"}}, "model returned an empty commit subject", ""},
        {{{"body", "b"}}, "model returned an empty commit subject", ""},
        {{{"subject", "   "}}, "model returned an empty commit subject", ""},
    };
    for (const auto& c : cases) {
        // Requests are cleared on each pass so each case's answer is used on its own.
        model.clear_requests();
        answer(c.answer);
        auto r = run_task(flow::draft_commit(config, state));
        if (c.failure.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(r.value().artifacts[0].second, c.branch);
            EXPECT_EQ(r.value().artifacts[2].second, "");  // a null body is empty
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.failure);
        }
    }
}

// An HTTP 500 from Ollama surfaces as the step's error with the status line and the reply body.
TEST_F(Draft, ModelErrorsPassThroughUnchanged) {
    model.queue("/api/chat", Reply::text("boom", 500));
    auto r = run_task(flow::draft_commit(config, state));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "ollama returned 500 Internal Server Error: boom");

    // A chat answer that is not JSON fails draft_pr with no remedies offered. rfind(prefix, 0) ==
    // 0 is a starts-with check.
    model.queue("/api/chat", Reply::ollama_answer("Sure! Here it is."));
    auto pr = run_task(flow::draft_pr(config, state));
    ASSERT_FALSE(pr.ok());
    EXPECT_EQ(pr.error().message.rfind("model did not return JSON (", 0), 0u) << pr.error().message;
    EXPECT_TRUE(pr.error().remedies.empty());
}

// The PR user message puts "Commit subject: " and the commit_subject artifact before the same
// diffstat and diff block the commit prompt uses. The title is trimmed, the body loses its
// trailing blank lines, and detail is the title, a blank line, then the body.
TEST_F(Draft, PullRequestRequestAndAnswer) {
    answer({{"title", " Keep build locks fresh "}, {"body", "## What changed\n- x\n\n"}});
    auto r = run_task(flow::draft_pr(config, state));
    ASSERT_TRUE(r.ok()) << r.error().message;
    json body = sent();
    EXPECT_EQ(body["messages"][0]["content"], kPrSystem);
    EXPECT_EQ(body["messages"][1]["content"],
              "Commit subject: fix: keep the lock\n\nDiffstat:\n a.cpp | 2 +-\n 1 file changed\n\nDiff:\n"
              "diff --git a/a.cpp b/a.cpp\n-old\n+new \"quoted\"\n");
    EXPECT_EQ(r.value().summary, "Keep build locks fresh");
    EXPECT_EQ(r.value().detail, "Keep build locks fresh\n\n## What changed\n- x");
    EXPECT_EQ(r.value().artifacts,
              (flow::Artifacts{{"pr_title", "Keep build locks fresh"}, {"pr_body", "## What changed\n- x"}}));

    // A missing title fails even though a body came back.
    answer({{"body", "only a body"}});
    auto empty = run_task(flow::draft_pr(config, state));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "model returned an empty PR title");
}

}  // namespace
