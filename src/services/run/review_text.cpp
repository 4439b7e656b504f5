// Texts of the review steps: the merge approval text and the reading of
// failed-job logs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/text.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/git.hpp"
#include "services/run/review.hpp"

namespace services::review {

namespace {

namespace artifact = flow::artifact;

// Bytes in the UTF-8 sequence that begins with `lead` (1 for a stray byte).
std::size_t char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // Continuation bytes 0x80–0xBF and leads 0xF8 and above land here, so every caller advances at
    // least one byte even on malformed input.
    return 1;
}

// substr clamps to the size of s, so a string shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// GitHub writes "2024-05-01T12:00:00.1234567Z " in front of each log line.
bool is_timestamp(std::string_view word) {
    // A loose test: any word of 20 or more characters that ends in 'Z' and has a 'T' somewhere
    // passes.
    return word.size() > 19 && word.back() == 'Z' && word.find('T') != std::string_view::npos;
}

std::string kept_text(std::string_view line) {
    // Everything up to and including the last tab is dropped, so with several tabs only the final
    // field remains.
    if (auto tab = line.rfind('\t'); tab != std::string_view::npos) line.remove_prefix(tab + 1);
    if (auto blank = line.find(' '); blank != std::string_view::npos && is_timestamp(line.substr(0, blank)))
        line.remove_prefix(blank + 1);
    // Checked after the timestamp is removed, so a mark sitting behind the timestamp is caught;
    // the loop removes every repeat.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (starts_with(line, bom)) line.remove_prefix(bom.size());
    return strip_ansi(line);
}

void erase_all(std::string& text, std::string_view word) {
    // The search resumes at the erase point, and each erasure shifts the tail once.
    for (std::size_t p = 0; (p = text.find(word, p)) != std::string::npos;) text.erase(p, word.size());
}

}  // namespace

// Copies whole UTF-8 sequences and drops each ESC with what follows it: one character for a
// two-character escape, or for ESC [ everything through the first byte in 0x40–0x7E.
std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != 0x1B) {
            // The min clamps a lead that promises more bytes than remain, so a truncated sequence
            // at the end is copied as is and i never passes the size.
            std::size_t n = std::min(char_len(c), text.size() - i);
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;  // the escape itself
        // A lone ESC at the very end is simply dropped.
        if (i >= text.size()) break;
        unsigned char next = static_cast<unsigned char>(text[i]);
        i += std::min(char_len(next), text.size() - i);
        if (next != '[') continue;
        // A control sequence runs up to its final character, '@' to '~'.
        while (i < text.size()) {
            unsigned char p = static_cast<unsigned char>(text[i]);
            i += std::min(char_len(p), text.size() - i);
            // For ESC [ 3 1 m, '3' and '1' (0x33, 0x31) are skipped and 'm' (0x6D) ends it; an
            // unterminated sequence swallows the rest of the text.
            if (p >= 0x40 && p <= 0x7E) break;
        }
    }
    return out;
}

// Takes what follows the last "/job/" only if it is all digits: ".../job/42" gives "42", while a
// trailing slash or query gives nothing.
std::optional<std::string> job_id(std::string_view address) {
    constexpr std::string_view marker = "/job/";
    auto at = address.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view tail = address.substr(at + marker.size());
    if (tail.empty()) return std::nullopt;
    for (char c : tail)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(tail);
}

std::string distil_log(std::string_view log, std::size_t max) {
    std::vector<std::string> kept;
    std::size_t from = 0;
    // The <= lets the empty piece after a trailing line feed be visited; it trims to empty and is
    // not kept.
    while (from <= log.size()) {
        std::size_t nl = log.find('\n', from);
        std::string_view line = log.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        // A carriage return is removed only before a found line feed; the final unterminated piece
        // keeps it.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string text = kept_text(line);
        std::string_view trimmed = base::text::trim_view(text);
        if (!trimmed.empty() && !starts_with(trimmed, "##[group]") && !starts_with(trimmed, "##[endgroup]") &&
            !starts_with(trimmed, "##[warning]"))
            kept.push_back(std::move(text));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    if (kept.empty()) return {};
    std::size_t end = kept.size() - 1;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].find("##[error]") != std::string::npos) {
            end = i;
            break;
        }
    }
    std::size_t start = end >= max ? end - max : 0;
    std::vector<std::string_view> chosen(kept.begin() + std::ptrdiff_t(start), kept.begin() + std::ptrdiff_t(end) + 1);
    std::string out = fmt::format("{}", fmt::join(chosen, "\n"));
    // This runs on the joined text, so the markers go from every chosen line.
    erase_all(out, "##[error]");
    return out;
}

// Only the merge step gets a text. The command line is built from the stored number with the same
// call builders the merge step uses, and the CI and model sections follow it.
std::string proposal(StepKind kind, const RunState& state) {
    if (kind != StepKind::Merge) return {};
    std::string number = state.artifact(artifact::pr_number);
    // The command line the merge step will run on this repository's forge.
    std::string command;
    // Any forge that is not Azure is shown the gh form.
    if (forge::from_key(state.artifact(artifact::forge)).is_azure())
        command = fmt::format("{} {}", calls::az::program, fmt::join(calls::az::pr_complete(number), " "));
    else
        command = fmt::format("{} {}", calls::gh::program, fmt::join(calls::gh::pr_merge(number), " "));
    return fmt::format(
        "{}\n\n── CI ────────────────────────────────\n{}\nmerge state: {}\n{}\n── Model "
        "─────────────────────────────\n"
        "verdict: {}\n\n{}",
        command, state.artifact(artifact::checks_summary), state.artifact(artifact::merge_state),
        state.artifact(artifact::checks_detail), state.artifact(artifact::verdict), state.artifact(artifact::analysis));
}

}  // namespace services::review
