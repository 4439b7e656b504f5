// Flow validation of large flows (it runs on the UI thread whenever the flow
// editor or the workspace lists flows).
//   Validate/chain: every node depends on the one before it (the deepest
//   closure); Validate/layered: ten nodes per layer, each depending on two
//   nodes of the layer above; both a mix of catalogue steps, so the input
//   checks have producers to find.
//   TopologicalOrder/chain: the wave ordering alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "services/model/flowdef.hpp"

namespace {

using services::flowdef::FlowDef;
using services::flowdef::NodeDef;

const char* const kSteps[] = {"preflight", "scan_changes", "draft_commit", "commit", "push", "run_script"};

NodeDef node(std::size_t i) {
    NodeDef n;
    n.id = "n" + std::to_string(i);
    n.step = kSteps[i % std::size(kSteps)];
    if (n.step == "run_script") n.config["command"] = "make";
    return n;
}

FlowDef chain(std::size_t count) {
    FlowDef f;
    f.id = "chain";
    f.label = "chain";
    for (std::size_t i = 0; i < count; ++i) {
        NodeDef n = node(i);
        if (i > 0) n.deps.push_back("n" + std::to_string(i - 1));
        f.node.push_back(std::move(n));
    }
    return f;
}

FlowDef layered(std::size_t count) {
    constexpr std::size_t width = 10;
    FlowDef f;
    f.id = "layered";
    f.label = "layered";
    for (std::size_t i = 0; i < count; ++i) {
        NodeDef n = node(i);
        if (i >= width) {
            std::size_t above = i - i % width - width;
            n.deps.push_back("n" + std::to_string(above + i % width));
            n.deps.push_back("n" + std::to_string(above + (i + 1) % width));
        }
        f.node.push_back(std::move(n));
    }
    return f;
}

void Validate_chain(benchmark::State& state) {
    FlowDef f = chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(services::flowdef::validate(f));
}

void Validate_layered(benchmark::State& state) {
    FlowDef f = layered(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(services::flowdef::validate(f));
}

void TopologicalOrder_chain(benchmark::State& state) {
    FlowDef f = chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(services::flowdef::topological_order(f));
}

}  // namespace

BENCHMARK(Validate_chain)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(Validate_layered)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(TopologicalOrder_chain)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
