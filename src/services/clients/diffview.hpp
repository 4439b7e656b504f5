#pragma once
// Unified diffs as git prints them, parsed into files, hunks and lines.
#include <cstdint>
#include <optional>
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

// A file that a diff cut to the cap does not show.
struct LeftOut {
    std::string path;
    std::optional<std::uint64_t> added;  // lines; none when they were not counted
    std::optional<std::uint64_t> removed;
    bool binary = false;
    bool operator==(const LeftOut&) const = default;
};

// What the cap left out of a diff, as the note after its marker says.
struct Cut {
    std::uint64_t shown = 0;     // bytes of the diff kept
    std::uint64_t total = 0;     // bytes of the whole diff
    bool last_partial = false;   // the last file kept stops at the cut
    std::vector<LeftOut> files;  // the files not shown at all, in diff order
    std::uint64_t unlisted = 0;  // more of them, past the note's list
    std::uint64_t not_shown() const { return files.size() + unlisted; }
    bool operator==(const Cut&) const = default;
};

struct Parsed {
    std::vector<FileDiff> files;
    std::optional<Cut> cut;  // none: the diff is whole
};

// Never fails: text that does not parse gives fewer or emptier files.
std::vector<FileDiff> parse(std::string_view diff);
// The same, with what a cut left out.
Parsed parse_with_cut(std::string_view diff);
// Only the cut, read from the end of the text.
std::optional<Cut> cut_of(std::string_view diff);

// The note's list names at most this many files; the rest are counted.
inline constexpr std::size_t kListLimit = 500;

// What a cut leaves out, collected for the note after the cap's marker.
class CutNote {
public:
    void last_partial() { partial_ = true; }
    void add(LeftOut file);
    // Every file section of `diff`, with its line counts.
    void add_sections(std::string_view diff);
    // The lines that follow the marker, each after a line feed.
    std::string text() const;

private:
    bool partial_ = false;
    std::vector<LeftOut> files_;
    std::uint64_t unlisted_ = 0;
};

// git::cap of a whole diff, followed by the note of what the cut left out.
std::string cap(std::string_view diff);
// git::cap of a whole diff, the files past the cut added to `note`.
std::string cap(std::string_view diff, CutNote& note);

// The path of a "---"/"+++" line's rest: cut at the first tab, unquoted when
// git quoted it, without a leading "a/" or "b/".
std::string strip_ab_prefix(std::string_view text);

}  // namespace services::diffview
