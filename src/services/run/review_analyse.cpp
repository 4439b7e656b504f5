// The model's review of a pull request's diff. Findings must quote the diff:
// the others are dropped and counted.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <glib.h>

#include <cstdint>
#include <vector>

#include "base/text.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/git.hpp"
#include "services/clients/llm.hpp"
#include "services/run/review.hpp"
#include "services/run/review_json.hpp"

namespace services::review {

namespace {

using json_fields::text_of;

using json = nlohmann::json;
namespace artifact = flow::artifact;

// Schema fragment for a plain string property.
json string_type() { return json::object({{"type", "string"}}); }

// How much of a diff cut to the cap the model was given.
std::string partial_note(const diffview::Cut& cut) {
    // Integer division truncates, and an empty total counts as 100%. For example, 512 of 100000
    // bytes gives 0 and reads "under 1%", while 50000 of 200000 gives "25%".
    const std::uint64_t percent = cut.total > 0 ? cut.shown * 100 / cut.total : 100;
    std::string text = fmt::format("(The model saw only part of the diff: its first {} of {} bytes ({}).", cut.shown,
                                   cut.total, percent > 0 ? fmt::format("{}%", percent) : "under 1%");
    if (cut.last_partial) text += " The last file it saw was cut short.";
    // The count and verb agree in number. For example, n = 1 gives "1 file past the cut was not
    // reviewed."
    if (const std::uint64_t n = cut.not_shown(); n > 0)
        text += fmt::format(" {} file{} past the cut {} not reviewed.", n, n == 1 ? "" : "s", n == 1 ? "was" : "were");
    return text + ")";
}

}  // namespace

// These rules name the schema fields below (`verdict`, `claim`, `trigger`, `evidence`). The
// verbatim-quote rule is enforced again in analyse.
std::string analysis_system_prompt() {
    return "You review a pull request diff for regressions in a C++ desktop application.\n"
           "Report only what the diff itself shows. Rules:\n"
           "- `verdict`: `looks_safe` if you found nothing concrete, `worth_a_look` for plausible problems, `risky` "
           "for a specific likely break.\n"
           "- Each finding needs a `claim` (the defect in one sentence), a `trigger` (concrete inputs or state that "
           "produce it), and `evidence` quoted VERBATIM from the diff above. If you cannot quote the diff, do not "
           "report the finding.\n"
           "- Report nothing rather than something vague. \"Consider adding tests\" and \"verify error handling\" are "
           "not findings.";
}

std::string analysis_user_message(const RunState& state) {
    return fmt::format("Title: {}\n\nDiffstat:\n{}\n\nDiff:\n{}", state.artifact(artifact::pr_title),
                       state.artifact(artifact::pr_stat), state.artifact(artifact::pr_diff));
}

// Every finding must carry all five fields, and the verdict and severity are limited to their
// enums. The top level requires a verdict, a summary and a findings array.
json analysis_schema() {
    json finding_props = json::object();
    finding_props["severity"] = json::object({{"type", "string"}, {"enum", json::array({"high", "medium", "low"})}});
    for (const char* key : {"file", "claim", "trigger", "evidence"}) finding_props[key] = string_type();
    json finding = json::object();
    finding["type"] = "object";
    finding["properties"] = std::move(finding_props);
    finding["required"] = json::array({"severity", "file", "claim", "trigger", "evidence"});

    json props = json::object();
    props["verdict"] =
        json::object({{"type", "string"}, {"enum", json::array({"looks_safe", "worth_a_look", "risky"})}});
    props["summary"] = string_type();
    props["findings"] = json::object({{"type", "array"}, {"items", std::move(finding)}});

    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = json::array({"verdict", "summary", "findings"});
    return schema;
}

// The diff used for the evidence check is the same `pr_diff` artifact the user message sends, so a
// quote is matched against exactly what the model saw. A failed model call fails the step.
Task<StepResult> analyse(LlmConfig config, RunState state) {
    std::string diff = state.artifact(artifact::pr_diff);
    std::string system = analysis_system_prompt();
    std::string user = analysis_user_message(state);
    json schema = analysis_schema();
    auto answer = co_await llm::complete_json(std::move(config), std::move(system), std::move(user), std::move(schema));
    if (!answer) co_return StepFailure::from(answer.error());
    const json& a = answer.value();

    // A missing or non-string verdict falls back to "worth_a_look". The value itself is taken as
    // given.
    std::string verdict = text_of(a, "verdict", "worth_a_look");
    std::string summary = base::text::trim(text_of(a, "summary", ""));
    std::vector<std::string> kept;
    std::int32_t dropped = 0;
    if (auto findings = a.find("findings"); findings != a.end() && findings->is_array()) {
        for (const auto& finding : *findings) {
            std::string evidence = base::text::trim(text_of(finding, "evidence", ""));
            // The evidence is trimmed and must then occur as an exact substring of the diff. A
            // finding with empty evidence, or a quote the diff lacks, is dropped and only counted.
            if (evidence.empty() || diff.find(evidence) == std::string::npos) {
                ++dropped;
                continue;
            }
            kept.push_back(fmt::format("[{}] {}\n     file:    {}\n     trigger: {}\n     evidence: {}",
                                       text_of(finding, "severity", "low"), text_of(finding, "claim", ""),
                                       text_of(finding, "file", ""), text_of(finding, "trigger", ""), evidence));
        }
    }
    std::string analysis = summary;
    if (!kept.empty()) analysis += fmt::format("\n\n{}", fmt::join(kept, "\n\n"));
    if (dropped > 0)
        analysis += fmt::format("\n\n({} finding(s) dropped — their quoted evidence was not in the diff.)", dropped);
    // When the diff carries a cap marker, a note says how much the model saw, so a clean verdict
    // is not read as covering the whole change.
    if (auto cut = diffview::cut_of(diff)) analysis += "\n\n" + partial_note(*cut);

    StepOutcome o;
    o.summary = fmt::format("{} · {} finding(s)", verdict, kept.size());
    o.detail = analysis;
    // The finding count covers kept findings only; the dropped ones appear only in the analysis
    // text.
    o.artifacts = {{artifact::verdict, verdict},
                   {artifact::analysis, analysis},
                   {artifact::finding_count, std::to_string(kept.size())}};
    co_return o;
}

}  // namespace services::review
