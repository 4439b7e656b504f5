/*
 * Gives the test framework PrintTo overloads for result, graph, flow, git, branch and diff types,
 * so failing expectations print short readable summaries. Nested values go through
 * testing::PrintToString, which finds the other overloads here by argument-dependent lookup and so
 * composes them.
 */
#pragma once
// How a failing expectation shows our types: readable text instead of the
// bytes of the object. Each sits in its type's namespace, where the test
// framework looks for it.
#include <gtest/gtest.h>

#include <ostream>

#include "runtime/result.hpp"
#include "services/clients/branches.hpp"
#include "services/clients/diffview.hpp"
#include "services/clients/git.hpp"
#include "services/model/catalogue.hpp"
#include "services/model/flowdef.hpp"
#include "services/model/graph.hpp"
#include "services/run/step_result.hpp"

namespace runtime {
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error " << ::testing::PrintToString(e.text); }
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
    // Prints "ok" and the value, or "failed" and the error; for a Result whose error type is
    // Error, that side uses the Error overload above.
    if (r.ok())
        *os << "ok " << ::testing::PrintToString(r.value());
    else
        *os << "failed " << ::testing::PrintToString(r.error());
}
}  // namespace runtime

namespace services::catalogue {
// Looks the kind up in STEPS and prints its key; a kind absent from the table falls back to its
// number, e.g. "StepKind(7)".
inline void PrintTo(StepKind k, std::ostream* os) {
    for (const auto& s : STEPS)
        if (s.kind == k) {
            *os << s.key;
            return;
        }
    *os << "StepKind(" << int(k) << ")";
}
}  // namespace services::catalogue

namespace services::graph {
inline void PrintTo(NodeStatus s, std::ostream* os) { *os << status_word(s); }
// Optional parts appear only when set, so a bare node prints as "{n: " followed by its step key
// and "}".
inline void PrintTo(const NodeSpec& n, std::ostream* os) {
    *os << "{" << n.id << ": " << ::testing::PrintToString(n.kind);
    if (!n.deps.empty()) *os << ", deps " << ::testing::PrintToString(n.deps);
    if (!n.config.empty()) *os << ", config " << ::testing::PrintToString(n.config);
    if (n.gated) *os << ", gated";
    if (n.model) *os << ", model";
    *os << "}";
}
inline void PrintTo(const NodeRun& r, std::ostream* os) {
    *os << "{" << status_word(r.status) << ", " << ::testing::PrintToString(r.summary);
    if (!r.output.empty()) *os << ", output " << ::testing::PrintToString(r.output);
    *os << "}";
}
inline void PrintTo(const RunState& st, std::ostream* os) {
    *os << "{runs " << ::testing::PrintToString(st.runs) << ", artifacts " << ::testing::PrintToString(st.artifacts)
        << ", decisions " << ::testing::PrintToString(st.decisions) << (st.started ? ", started" : "") << "}";
}
}  // namespace services::graph

namespace services::flow {
// Items are counted rather than printed, to keep the message short.
inline void PrintTo(const StepOutcome& o, std::ostream* os) {
    *os << "{summary " << ::testing::PrintToString(o.summary) << ", detail " << ::testing::PrintToString(o.detail)
        << ", artifacts " << ::testing::PrintToString(o.artifacts) << ", " << o.items.size() << " item(s)"
        << (o.nothing_to_do ? ", nothing to do" : "") << "}";
}
inline void PrintTo(const StepFailure& f, std::ostream* os) {
    *os << "{message " << ::testing::PrintToString(f.message) << ", " << f.remedies.size() << " remedy(ies)}";
}
}  // namespace services::flow

namespace services::flowdef {
inline void PrintTo(const Problem& p, std::ostream* os) { *os << p.debug(); }
}  // namespace services::flowdef

namespace services::git {
inline void PrintTo(const FileChange& c, std::ostream* os) {
    *os << "[" << c.status << "] " << c.path;
    if (!c.from.empty()) *os << " <- " << c.from;
}
}  // namespace services::git

namespace services::branches {
// A missing PR number shows as "-", and pr_state prints as its integer value.
inline void PrintTo(const BranchInfo& b, std::ostream* os) {
    *os << "{" << b.name << ", '" << b.pr_title << "', " << b.pr_number.value_or("-") << ", ahead " << b.ahead
        << (b.current ? ", current" : "") << (b.is_protected ? ", protected" : "") << ", state " << int(b.pr_state)
        << "}";
}
}  // namespace services::branches

namespace services::diffview {
// The kind indexes the three-character string "+- ", so kind 0 prints '+', 1 prints '-' and 2 a
// space before the text.
inline void PrintTo(const DiffLine& l, std::ostream* os) { *os << "+- "[static_cast<int>(l.kind)] << l.text; }
// Each file starts on a new line, hunk headers are indented two spaces and lines four, so several
// files stay readable in one message.
inline void PrintTo(const FileDiff& f, std::ostream* os) {
    *os << "\n{" << f.old_path << " -> " << f.new_path << (f.binary ? " binary" : "");
    for (auto& h : f.hunks) {
        *os << "\n  " << h.header;
        for (auto& l : h.lines) {
            *os << "\n    ";
            PrintTo(l, os);
        }
    }
    *os << "}";
}
}  // namespace services::diffview
