// One keystroke in the flow editor's name field with a book of 10, 30 or 100
// flows: the input handler, the save of the whole book to flows.toml and the
// render, against the floor of writing the same bytes durably by hand (a
// temporary file, fsync, rename), and against a lower bound: the bytes
// written with no fsync, which no durable save can reach.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "screens/setup/setup.hpp"
#include "services/model/flowdef.hpp"
#include "ui/testing.hpp"

namespace {

namespace fs = std::filesystem;
using services::flowdef::FlowBook;

// A private data folder for the whole run.
const fs::path& data_home() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvane-setup-bench-XXXXXX").string();
        fs::path d = ::mkdtemp(tmpl.data());
        ::setenv("XDG_DATA_HOME", d.c_str(), 1);
        ::setenv("HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

FlowBook book_of(std::int64_t flows) {
    FlowBook shipped = FlowBook::defaults();
    FlowBook b;
    for (int i = 0; i < flows; ++i) {
        auto f = shipped.flow[static_cast<std::size_t>(i % 2)];
        f.id += "_" + std::to_string(i);
        f.label += " " + std::to_string(i);
        b.flow.push_back(std::move(f));
    }
    return b;
}

void Keystroke_editor(benchmark::State& state) {
    data_home();
    book_of(state.range(0)).save();
    ui::testing::Harness h;
    h.mount<corvane::screens::setup::Setup>();
    std::string label = "Commit → PR 0";
    for (auto _ : state) {
        label += 'x';
        if (label.size() > 60) label.resize(14);
        auto input = h.first("input.flow-name");
        h.input(input, label);
        h.window().patches.clear();
    }
}
BENCHMARK(Keystroke_editor)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

void Keystroke_floor_durable(benchmark::State& state) {
    data_home();
    const std::string text = *services::flowdef::to_toml(book_of(state.range(0)));
    const std::string target = (data_home() / "floor.toml").string();
    const std::string temp = (data_home() / ".floor.toml.tmp").string();
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(::fsync(fd));
        ::close(fd);
        benchmark::DoNotOptimize(::rename(temp.c_str(), target.c_str()));
    }
}
BENCHMARK(Keystroke_floor_durable)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

void Keystroke_lower_bound_plain(benchmark::State& state) {
    data_home();
    const std::string text = *services::flowdef::to_toml(book_of(state.range(0)));
    const std::string target = (data_home() / "plain.toml").string();
    for (auto _ : state) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::close(fd);
    }
}
BENCHMARK(Keystroke_lower_bound_plain)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
