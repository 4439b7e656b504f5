// Levels of the flow graph (computed at every render of the flow editor's
// graph) for chains of N steps, listed from the first step (InOrder) and from
// the last (Reverse), and for layers of ten steps each waiting on two of the
// layer above, listed from the bottom layer (ReverseLayered). The time per
// step should stay flat as N grows, whatever the listing order; Reverse over
// InOrder at the same N is the ratio to watch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/dag_view.hpp"

namespace {

using services::flowdef::FlowDef;
using services::flowdef::NodeDef;

std::string id(std::size_t i) { return "s" + std::to_string(i); }

NodeDef node(std::size_t i, std::vector<std::string> deps) {
    NodeDef n;
    n.id = id(i);
    n.step = "run_script";
    n.deps = std::move(deps);
    return n;
}

FlowDef chain(std::size_t count, bool reverse) {
    FlowDef f;
    f.id = "chain";
    for (std::size_t i = 0; i < count; ++i)
        f.node.push_back(node(i, i ? std::vector{id(i - 1)} : std::vector<std::string>{}));
    if (reverse) std::reverse(f.node.begin(), f.node.end());
    return f;
}

FlowDef reverse_layered(std::size_t count) {
    constexpr std::size_t width = 10;
    FlowDef f;
    f.id = "layered";
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> deps;
        if (i >= width) {
            std::size_t above = i - i % width - width;
            deps = {id(above + i % width), id(above + (i + 1) % width)};
        }
        f.node.push_back(node(i, std::move(deps)));
    }
    std::reverse(f.node.begin(), f.node.end());
    return f;
}

void run(benchmark::State& state, const FlowDef& f) {
    for (auto _ : state) benchmark::DoNotOptimize(corvane::components::dag_view::layers(f));
    state.counters["per_step"] = benchmark::Counter(
        double(f.node.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void InOrder(benchmark::State& state) { run(state, chain(std::size_t(state.range(0)), false)); }
void Reverse(benchmark::State& state) { run(state, chain(std::size_t(state.range(0)), true)); }
void ReverseLayered(benchmark::State& state) { run(state, reverse_layered(std::size_t(state.range(0)))); }

}  // namespace

BENCHMARK(InOrder)->Arg(50)->Arg(200)->Arg(800)->Arg(3200)->Unit(benchmark::kMicrosecond);
BENCHMARK(Reverse)->Arg(50)->Arg(200)->Arg(800)->Arg(3200)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReverseLayered)->Arg(50)->Arg(200)->Arg(800)->Arg(3200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
