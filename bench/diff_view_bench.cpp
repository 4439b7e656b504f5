// A 60 000-byte diff of C++ through the diff view against the highlighter
// library alone.
//   DiffView/cold: a view appears with a diff not seen before (the memo never
//   answers): parse, highlight both sides, build the tree, mount it and write
//   the page patch that creates every node.
//   Library_floor_one_pass: the library alone highlighting the lines the view
//   highlights, each once (the view highlights a context line once when both
//   sides' parsers agree, as they do here), with the same definition the view
//   finds for the files, each format run counted and nothing else done with
//   it: removed lines through one parser state, added lines through another,
//   a context line through the first, whose state the second then takes
//   over. The least any highlighting of the diff can cost. (The theme only
//   matters when a format's colours are asked for, which the floor never
//   does.)
//   Highlight_only: our highlight() over the lines, HTML included, no tree.
#include <benchmark/benchmark.h>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>

#include <string>
#include <vector>

#include "components/diff_view.hpp"
#include "services/clients/diffview.hpp"
#include "ui/internal.hpp"
#include "ui/testing.hpp"

namespace {

namespace ksh = KSyntaxHighlighting;
namespace dv = corvane::components::diff_view;

// Realistic C++ hunks: context around changed function bodies, comments,
// strings, templates, preprocessor lines.
std::string make_diff(int tag) {
    std::string out;
    int file = 0;
    while (out.size() < 60000) {
        std::string name = "src/module_" + std::to_string(file++) + ".cpp";
        out += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n";
        for (int h = 0; h < 6 && out.size() < 60000; ++h) {
            out += "@@ -" + std::to_string(10 + h * 40) + ",14 +" + std::to_string(10 + h * 40) + ",15 @@ run " +
                   std::to_string(tag) + "\n";
            out += " #include <vector>\n";
            out += " // Sums the weights of the nodes that are still pending.\n";
            out += " template <class T>\n";
            out += " std::size_t total(const std::vector<T>& nodes, int limit) {\n";
            out += "-    std::size_t n = 0;  /* counted once */\n";
            out += "+    std::size_t n = 0, skipped = 0;\n";
            out += "     for (const auto& x : nodes) {\n";
            out += "-        if (x.weight > limit) continue;\n";
            out += "+        if (x.weight > limit) { ++skipped; continue; }\n";
            out += "         n += static_cast<std::size_t>(x.weight) * 2u;\n";
            out += "     }\n";
            out += "+    log(\"skipped %zu of %zu\\n\", skipped, nodes.size());\n";
            out += "     return n;\n";
            out += " }\n";
            out += " #define CHECK(x) do { if (!(x)) abort(); } while (0)\n";
        }
    }
    return out;
}

void DiffView_cold(benchmark::State& state) {
    ui::testing::Harness h;
    struct HostProps {
        ui::Signal<std::string> diff;
        bool operator==(const HostProps&) const = default;
    };
    struct Host : ui::ComponentOf<HostProps> {
        ui::Element render() override {
            dv::DiffViewProps p;
            p.diff = props().diff.get();
            if (p.diff.empty()) return ui::div({});
            return ui::div({}, ui::child<dv::DiffView>(std::move(p)));
        }
    };
    HostProps props{ui::Signal<std::string>(make_diff(-1))};
    h.mount<Host>(props);  // loads the highlighter
    int k = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string d = make_diff(k++);
        props.diff.set(std::string());  // the view leaves the page
        h.window().renderer().flush();
        h.window().patches.clear();
        state.ResumeTiming();
        bytes = d.size();
        props.diff.set(std::move(d));  // and comes back with a diff not seen before
        h.window().renderer().flush();
        benchmark::DoNotOptimize(h.window().patches.back().size());
        h.window().patches.clear();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(DiffView_cold)->Unit(benchmark::kMillisecond);

// Breakdown: our highlight() over the same lines, both sides as the view does.
void Highlight_only(benchmark::State& state) {
    auto files = services::diffview::parse(make_diff(-1));
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& f : files) {
            auto syntax = dv::guess_syntax(f.new_path, "");
            dv::HighlightState removed(syntax, dv::kDarkTheme), added(syntax, dv::kDarkTheme);
            for (const auto& hk : f.hunks)
                for (const auto& l : hk.lines) {
                    using K = services::diffview::LineKind;
                    if (l.kind == K::Added)
                        n += dv::highlight(added, l.text).size();
                    else if (l.kind == K::Removed)
                        n += dv::highlight(removed, l.text).size();
                    else if (added.same_parse(removed)) {
                        n += dv::highlight(removed, l.text).size();
                        added = removed;
                    } else {
                        n += dv::highlight(removed, l.text).size();
                        dv::highlight(added, l.text);
                    }
                }
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(Highlight_only)->Unit(benchmark::kMillisecond);

class Floor final : public ksh::AbstractHighlighter {
public:
    std::size_t formats = 0;
    void applyFormat(int, int length, const ksh::Format&) override { formats += length > 0; }
    ksh::State line(QStringView t, const ksh::State& s) { return highlightLine(t, s); }
};

struct FloorLine {
    std::string text;
    services::diffview::LineKind kind;
};

// Every line of the diff once, per file, with its kind.
std::vector<std::vector<FloorLine>> file_lines() {
    std::vector<std::vector<FloorLine>> out;
    for (const auto& f : services::diffview::parse(make_diff(-1))) {
        std::vector<FloorLine> lines;
        for (const auto& hk : f.hunks)
            for (const auto& l : hk.lines) lines.push_back({l.text, l.kind});
        out.push_back(std::move(lines));
    }
    return out;
}

void Library_floor_one_pass(benchmark::State& state) {
    using K = services::diffview::LineKind;
    ksh::Repository repo;
    Floor hl;
    hl.setDefinition(repo.definitionForFileName("file.cpp"));
    hl.setTheme(repo.defaultTheme(ksh::Repository::DarkTheme));
    const auto files = file_lines();
    for (auto _ : state) {
        for (const auto& lines : files) {
            ksh::State removed, added;
            for (const auto& l : lines) {
                const QString q = QString::fromUtf8(l.text.data(), int(l.text.size()));
                if (l.kind == K::Added) {
                    added = hl.line(QStringView(q), added);
                } else {
                    removed = hl.line(QStringView(q), removed);
                    if (l.kind != K::Removed) added = removed;
                }
            }
        }
        benchmark::DoNotOptimize(hl.formats);
    }
}
BENCHMARK(Library_floor_one_pass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
