#pragma once
// Unified diffs as git prints them, parsed into files, hunks and lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace services::diffview {

enum class LineKind : std::uint8_t { Added = 0, Removed = 1, Context = 2 };

struct DiffLine {
    std::string text;  // without its marker
    LineKind kind = LineKind::Context;
    bool operator==(const DiffLine&) const = default;
};

struct Hunk {
    std::string header;  // the whole "@@" line
    std::vector<DiffLine> lines;
    bool operator==(const Hunk&) const = default;
};

struct FileDiff {
    std::string old_path;  // "/dev/null" for an added file
    std::string new_path;  // "/dev/null" for a deleted file
    std::vector<Hunk> hunks;
    bool binary = false;
    bool operator==(const FileDiff&) const = default;
};

// Never fails: text that does not parse gives fewer or emptier files.
std::vector<FileDiff> parse(std::string_view diff);

// The path of a "---"/"+++" line's rest: cut at the first tab, unquoted when
// git quoted it, without a leading "a/" or "b/".
std::string strip_ab_prefix(std::string_view text);

}  // namespace services::diffview
