// The analyse step against the fake model server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/clients/diffview.hpp"
#include "services/run/review.hpp"
#include "support/fake_model.hpp"
#include "support/support.hpp"

namespace review = services::review;
namespace flow = services::flow;
using nlohmann::json;
using services::graph::RunState;
using support::FakeModel;
using support::run_task;
using Artifacts = std::vector<std::pair<std::string, std::string>>;

namespace {

// The system prompt the step must send. The test compares it character for character after the
// schema instruction is appended, so any change to the step's wording needs the same change here.
const std::string kSystem =
    "You review a pull request diff for regressions in a C++ desktop application.\n"
    "Report only what the diff itself shows. Rules:\n"
    "- `verdict`: `looks_safe` if you found nothing concrete, `worth_a_look` for plausible problems, `risky` for a "
    "specific likely break.\n"
    "- Each finding needs a `claim` (the defect in one sentence), a `trigger` (concrete inputs or state that produce "
    "it), and `evidence` quoted VERBATIM from the diff above. If you cannot quote the diff, do not report the "
    "finding.\n"
    "- Report nothing rather than something vague. \"Consider adding tests\" and \"verify error handling\" are not "
    "findings.";

// The response schema as nlohmann::json prints it with dump(2). Object keys come out sorted
// because json objects are ordered maps, while the `required` arrays keep their order. The test
// expects this exact text both as the request's `format` field and at the end of the system
// message.
const std::string kSchemaText = R"({
  "properties": {
    "findings": {
      "items": {
        "properties": {
          "claim": {
            "type": "string"
          },
          "evidence": {
            "type": "string"
          },
          "file": {
            "type": "string"
          },
          "severity": {
            "enum": [
              "high",
              "medium",
              "low"
            ],
            "type": "string"
          },
          "trigger": {
            "type": "string"
          }
        },
        "required": [
          "severity",
          "file",
          "claim",
          "trigger",
          "evidence"
        ],
        "type": "object"
      },
      "type": "array"
    },
    "summary": {
      "type": "string"
    },
    "verdict": {
      "enum": [
        "looks_safe",
        "worth_a_look",
        "risky"
      ],
      "type": "string"
    }
  },
  "required": [
    "verdict",
    "summary",
    "findings"
  ],
  "type": "object"
})";

// A one-file diff that findings are checked against. Evidence is kept only when it appears in this
// text exactly as written, so "if (n = 0) return 0;" and the added line "+  delete cache;", with
// its plus sign and two spaces, can both be quoted.
const std::string kDiff =
    "diff --git a/src/count.cpp b/src/count.cpp\n"
    "--- a/src/count.cpp\n"
    "+++ b/src/count.cpp\n"
    "@@ -1,3 +1,4 @@\n"
    " int count(int n) {\n"
    "+    if (n = 0) return 0;\n"
    "+  delete cache;\n"
    "     return n;\n";

// Builds a finding with a fixed claim, file and trigger. An empty severity leaves the key out
// altogether, which exercises the step's default.
json finding(std::string evidence, std::string severity = "high") {
    json f = {{"claim", "Assignment in the condition"}, {"file", "src/count.cpp"}, {"trigger", "any n"}};
    f["evidence"] = std::move(evidence);
    if (!severity.empty()) f["severity"] = std::move(severity);
    return f;
}

// Each test gets its own isolated environment and a fresh fake model server, and config() points
// the step at that server.
class ReviewAnalyse : public ::testing::Test {
protected:
    services::store::LlmConfig config() const {
        services::store::LlmConfig c;
        // The base URL ends in a slash, yet the request must still reach the /api/chat route that
        // requests_to() reads back.
        c.ollama_url = model.url() + "/";
        c.ollama_model = "reviewer:7b";
        return c;
    }
    RunState run(std::map<std::string, std::string> artifacts) {
        RunState s;
        s.artifacts = std::move(artifacts);
        return s;
    }
    // Queues exactly one chat reply whose message content is the dumped answer, then runs the step
    // to completion. Each call therefore consumes one queued reply.
    flow::StepResult analyse(const json& answer, std::map<std::string, std::string> artifacts) {
        model.queue("/api/chat", FakeModel::Reply::ollama_answer(answer.dump()));
        return run_task(review::analyse(config(), run(std::move(artifacts))));
    }

    support::IsolatedEnv env;
    FakeModel model;
};

TEST_F(ReviewAnalyse, SendsThePromptTheSchemaAndTheUserMessage) {
    json answer = {{"verdict", "looks_safe"}, {"summary", "Fine."}, {"findings", json::array()}};
    auto r = analyse(answer, {{"pr_title", "Count faster"}, {"pr_stat", "src/count.cpp | 2 ++"}, {"pr_diff", kDiff}});
    ASSERT_TRUE(r.ok()) << r.error().message;

    auto requests = model.requests_to("/api/chat");
    ASSERT_EQ(requests.size(), 1u);
    json body = requests[0].json();
    ASSERT_TRUE(body["messages"].is_array());
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // The system message is the prompt, then a fixed instruction to reply with JSON only, then the
    // schema text.
    EXPECT_EQ(body["messages"][0]["content"],
              kSystem +
                  "\n\nReply with a single JSON object matching this schema, and nothing else — no prose, no markdown "
                  "fence:\n" +
                  kSchemaText);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The user message is built from the stored pr_title, pr_stat and pr_diff artifacts, each
    // under its own label and separated by blank lines.
    EXPECT_EQ(body["messages"][1]["content"],
              "Title: Count faster\n\nDiffstat:\nsrc/count.cpp | 2 ++\n\nDiff:\n" + kDiff);
    EXPECT_EQ(body["format"].dump(2), kSchemaText);
    EXPECT_EQ(body["model"], "reviewer:7b");

    // The summary is "<verdict> · <kept count> finding(s)" and the detail is the model's summary
    // text. The artifacts come in the fixed order verdict, analysis, finding_count.
    EXPECT_EQ(r.value().summary, "looks_safe · 0 finding(s)");
    EXPECT_EQ(r.value().detail, "Fine.");
    EXPECT_EQ(r.value().artifacts,
              (Artifacts{{"verdict", "looks_safe"}, {"analysis", "Fine."}, {"finding_count", "0"}}));
    EXPECT_FALSE(r.value().nothing_to_do);
    EXPECT_TRUE(r.value().items.empty());
}

// Only findings that quote the diff are kept; the others are counted.
TEST_F(ReviewAnalyse, EvidenceFiltering) {
    // How a kept finding is rendered in the analysis: the severity in brackets, the claim, then
    // indented file, trigger and evidence lines.
    const std::string kept_high =
        "[high] Assignment in the condition\n     file:    src/count.cpp\n     trigger: any n\n     evidence: "
        "if (n = 0) return 0;";
    // The evidence appears in its trimmed form, and a finding without a severity is shown as low.
    const std::string kept_low_trimmed =
        "[low] Assignment in the condition\n     file:    src/count.cpp\n     trigger: any n\n     evidence: "
        "+  delete cache;";
    // Findings that were dropped are counted in this closing note rather than listed.
    const std::string dropped_one = "(1 finding(s) dropped — their quoted evidence was not in the diff.)";
    struct Case {
        const char* name;
        json answer;
        std::string diff;
        std::string summary;
        std::string analysis;
        std::string count;
    };
    // The analysis is the trimmed summary, then each kept finding, then the dropped note, joined
    // by blank lines. In the first case "  One real problem.\n" trims to "One real problem.", "if
    // (n == 0)" is not in the diff, so one finding is kept and one dropped. An empty summary still
    // leaves the leading "\n\n" when something follows it, but with nothing kept and nothing
    // dropped the analysis is empty. A non-array `findings` counts no drops, an unreadable verdict
    // reads worth_a_look, and an unknown verdict passes through unchanged.
    std::vector<Case> cases = {
        {"one kept, one not in the diff",
         {{"verdict", "risky"},
          {"summary", "  One real problem.\n"},
          {"findings", json::array({finding("if (n = 0) return 0;"), finding("if (n == 0)")})}},
         kDiff,
         "risky · 1 finding(s)",
         "One real problem.\n\n" + kept_high + "\n\n" + dropped_one,
         "1"},
        {"trimmed evidence is found where the untrimmed is not; no severity reads low; empty summary",
         {{"verdict", "worth_a_look"}, {"findings", json::array({finding("\n  +  delete cache;\xC2\xA0 \n", "")})}},
         kDiff,
         "worth_a_look · 1 finding(s)",
         "\n\n" + kept_low_trimmed,
         "1"},
        {"blank, missing, differently cased and differently spaced evidence is dropped",
         {{"verdict", "risky"},
          {"summary", "S"},
          {"findings", json::array({finding(" \n\t"), json{{"claim", "c"}}, finding("IF (n = 0)"),
                                    finding("if (n  = 0)"), json("not an object")})}},
         kDiff,
         "risky · 0 finding(s)",
         "S\n\n(5 finding(s) dropped — their quoted evidence was not in the diff.)",
         "0"},
        {"no diff stored: nothing can be quoted",
         {{"verdict", "risky"}, {"summary", "S"}, {"findings", json::array({finding("if (n = 0) return 0;")})}},
         "",
         "risky · 0 finding(s)",
         "S\n\n" + dropped_one,
         "0"},
        {"an empty answer", json::object(), kDiff, "worth_a_look · 0 finding(s)", "", "0"},
        {"fields of the wrong type fall back",
         {{"verdict", 3}, {"summary", json::array()}, {"findings", {{"evidence", "if (n = 0)"}}}},
         kDiff,
         "worth_a_look · 0 finding(s)",
         "",
         "0"},
        {"a verdict outside the three words is taken as it comes",
         {{"verdict", "catastrophic"}, {"summary", "S"}, {"findings", json::array()}},
         kDiff,
         "catastrophic · 0 finding(s)",
         "S",
         "0"},
    };
    // pr_diff is stored only for a non-empty diff, so the "no diff stored" case has no pr_diff key
    // at all.
    for (const auto& c : cases) {
        std::map<std::string, std::string> artifacts;
        if (!c.diff.empty()) artifacts["pr_diff"] = c.diff;
        auto r = analyse(c.answer, artifacts);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        const auto& o = r.value();
        EXPECT_EQ(o.summary, c.summary) << c.name;
        EXPECT_EQ(o.detail, c.analysis) << c.name;
        // Whatever the answer, the step returns exactly three artifacts, and the analysis artifact
        // mirrors the detail.
        ASSERT_EQ(o.artifacts.size(), 3u) << c.name;
        EXPECT_EQ(o.artifacts[1].second, c.analysis) << c.name;
        EXPECT_EQ(o.artifacts[2].second, c.count) << c.name;
    }
}

// A diff cut to the cap: the analysis says how much of it the model saw.
TEST_F(ReviewAnalyse, SaysWhenTheModelSawOnlyPartOfTheDiff) {
    // Starts from kDiff and adds 700 small files, which makes the text far larger than the
    // 60000-byte cap. Together with kDiff that gives 701 files.
    std::string full = kDiff;
    for (int f = 0; f < 700; ++f) {
        std::string name = "src/f" + std::to_string(f) + ".cpp";
        full += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1,2 @@\n-" +
                std::string(100, 'o') + "\n+" + std::string(100, 'n') + "\n+int x;\n";
    }
    // seen counts the files diffview::parse finds in the capped text, including the one cut short.
    // That makes 701 - seen the number of files lying wholly past the cut.
    const std::string capped = services::diffview::cap(full);
    const std::size_t seen = services::diffview::parse(capped).size();
    json answer = {
        {"verdict", "risky"}, {"summary", "Breaks counting."}, {"findings", json::array({finding("n = 0")})}};
    auto r = analyse(answer, {{"pr_diff", capped}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The percentage is integer division of 60000 * 100 by the full size. For example, a
    // 240000-byte diff would read 25%.
    const std::string note = "(The model saw only part of the diff: its first 60000 of " + std::to_string(full.size()) +
                             " bytes (" + std::to_string(60000 * 100 / full.size()) +
                             "%). The last file it saw was cut short. " + std::to_string(701 - seen) +
                             " files past the cut were not reviewed.)";
    const std::string& analysis = r.value().detail;
    ASSERT_GE(analysis.size(), note.size());
    EXPECT_EQ(analysis.substr(analysis.size() - note.size()), note) << analysis;
    // The model's summary comes first and the note comes last. The finding quoting "n = 0" is
    // still kept, because that text lies inside the capped diff.
    EXPECT_EQ(analysis.substr(0, 18), "Breaks counting.\n\n");
    EXPECT_EQ(r.value().artifacts[1].second, analysis);

    // A whole diff gets no such note.
    auto whole = analyse(answer, {{"pr_diff", kDiff}});
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.value().detail.find("only part"), std::string::npos);
}

// Errors from the model fail the step without remedies. An unreachable server gives a message
// naming the full chat URL, and a reply that is not JSON fails once with no second request.
TEST_F(ReviewAnalyse, ModelErrorsFailTheStepAsTheyCome) {
    auto c = config();
    c.ollama_url = FakeModel::closed_url();
    // closed_url() gives a URL on which nothing is listening.
    auto unreachable = run_task(review::analyse(c, run({{"pr_diff", kDiff}})));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().message.rfind("ollama unreachable at " + c.ollama_url + "/api/chat", 0), 0u)
        << unreachable.error().message;
    EXPECT_TRUE(unreachable.error().remedies.empty());

    // A prose answer gets through the transport but is not JSON.
    model.queue("/api/chat", FakeModel::Reply::ollama_answer("I think it looks fine."));
    auto prose = run_task(review::analyse(config(), run({{"pr_diff", kDiff}})));
    ASSERT_FALSE(prose.ok());
    EXPECT_EQ(prose.error().message.rfind("model did not return JSON (", 0), 0u) << prose.error().message;
    EXPECT_EQ(model.requests_to("/api/chat").size(), 1u);  // no retry
}

}  // namespace
