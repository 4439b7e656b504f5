#pragma once
// A unified diff drawn as files, hunks and lines, each line highlighted for
// the language of its file, with an optional checkbox per file for choosing
// what a commit takes. The highlighter's built-in syntaxes and our two
// colour themes are loaded once per process, on first use.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui.hpp"

namespace corvane::components::diff_view {

struct DiffViewProps {
    std::string diff;
    bool light = false;                         // picks the light colour theme
    std::vector<std::string> excluded;          // shown paths drawn as left out
    ui::Callback<void(std::string)> on_toggle;  // given: every file gets a checkbox

    // Whether a toggle is given counts; which callable it is does not.
    bool operator==(const DiffViewProps& o) const {
        return light == o.light && static_cast<bool>(on_toggle) == static_cast<bool>(o.on_toggle) &&
               excluded == o.excluded && diff == o.diff;
    }
};

// Pure in its props, so the highlighted lines are memoised on the diff and
// palette: the approval poll and streamed output re-render the pane without
// highlighting again.
class DiffView : public ui::ComponentOf<DiffViewProps> {
public:
    ui::Element render() override;
};

inline constexpr std::string_view kLightTheme = "InspiredGitHub";
inline constexpr std::string_view kDarkTheme = "base16-ocean.dark";

// A syntax definition of the highlighter; plain text when it holds none.
class Syntax {
public:
    Syntax();
    ~Syntax();
    Syntax(const Syntax&);
    Syntax& operator=(const Syntax&);
    std::string name() const;  // "Plain Text" for plain text
    bool plain() const;

    struct Impl;
    std::shared_ptr<const Impl> impl;
};

// The syntax for the extension of the path's last component, else the one
// the first line names (an interpreter line, a document prologue), else
// plain text. Never fails.
Syntax guess_syntax(std::string_view path, std::string_view first_line);

// The highlighter's parser state for one side of a file, carried from line
// to line, with the colour theme it writes.
class HighlightState {
public:
    // `theme` is one of kLightTheme and kDarkTheme.
    HighlightState(const Syntax& syntax, std::string_view theme);
    ~HighlightState();
    HighlightState(const HighlightState&);
    HighlightState& operator=(const HighlightState&);
    bool same_parse(const HighlightState& other) const;  // equal parser states

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// HTML for one line: runs styled with the theme's foreground colour and font
// style, every run's text escaped; advances the state. A line the
// highlighter cannot take (not UTF-8) comes back escaped, state unchanged.
std::string highlight(HighlightState& state, std::string_view line);
// The same, appended to `out`.
void append_highlight(HighlightState& state, std::string_view line, std::string& out);

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; nothing else.
std::string escape(std::string_view text);

}  // namespace corvane::components::diff_view
