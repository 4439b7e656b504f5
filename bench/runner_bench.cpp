// Streaming 200 000 lines through git::run_streaming, against the floor:
// reading the same command's output in full with no per-line work.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "runtime/process.hpp"
#include "services/clients/git.hpp"

namespace {

const char* kScript = "seq 1 200000 | sed 's/$/ some output text of a typical build line/'";

double now_ms() { return double(g_get_monotonic_time()) / 1000.0; }

double plain_read() {
    double t0 = now_ms();
    FILE* p = popen((std::string("sh -c \"") + kScript + "\"").c_str(), "r");
    std::vector<char> buf(1 << 16);
    std::size_t total = 0;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) total += n;
    pclose(p);
    if (total == 0) std::fprintf(stderr, "no output\n");
    return now_ms() - t0;
}

double streamed() {
    double t0 = now_ms();
    std::size_t lines = 0;
    auto r = runtime::block_on(services::git::run_streaming(std::nullopt, "sh", {"-c", kScript}, "",
                                                            [&](const std::string&) { ++lines; }));
    if (!r || !r->ok || lines != 200000) std::fprintf(stderr, "unexpected result: %zu lines\n", lines);
    return now_ms() - t0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    runtime::ignore_sigpipe();
    std::vector<double> a, b;
    plain_read();
    streamed();
    for (int i = 0; i < 11; ++i) {
        a.push_back(plain_read());
        b.push_back(streamed());
    }
    double floor = median(a), ours = median(b);
    fmt::print("plain read: {:.1f} ms\nrun_streaming: {:.1f} ms\nratio: {:.2f}\n", floor, ours, ours / floor);
}
