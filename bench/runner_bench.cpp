// git::run_streaming against an honest floor: the same pre-made file read
// through `cat`, its output split into lines in this process (read(2) and
// memchr) and handed to the same per-line callback, with nothing else (no
// main loop, no decoding, no collected text). The floor's `cat` is started
// exactly as the program starts it (runtime::spawn_child: same spawn flags,
// a session of its own, the same CPU priority, stdin from the null device).
// 10^4, 10^5 and 10^6 lines, runs interleaved.
// Then one line of 50 MB without a line feed: the growth of the peak
// resident size while it is streamed, against the line's size.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process.hpp"
#include "services/clients/git.hpp"

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::now_ms;

// The per-line work both sides do.
struct Counter {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    void operator()(const std::string& l) {
        ++lines;
        bytes += l.size();
    }
};

double floor_run(const std::string& file, Counter& count) {
    double t0 = now_ms();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {"cat", file.c_str(), nullptr};
    pid_t pid = 0;
    runtime::spawn_child(pid, "cat", &fa, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::vector<char> buf(64 * 1024);
    std::string partial, line;
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) {
        const char* cur = buf.data();
        const char* end = cur + n;
        while (const char* nl = static_cast<const char*>(std::memchr(cur, '\n', end - cur))) {
            if (partial.empty()) {
                line.assign(cur, nl - cur);
            } else {
                partial.append(cur, nl - cur);
                line.swap(partial);
                partial.clear();
            }
            count(line);
            cur = nl + 1;
        }
        partial.append(cur, end - cur);
    }
    if (!partial.empty()) count(partial);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return now_ms() - t0;
}

double ours_run(const std::string& file, Counter& count) {
    double t0 = now_ms();
    services::git::Args args{file};
    auto r = runtime::block_on(
        services::git::run_streaming(std::nullopt, "cat", args, "", [&](const std::string& l) { count(l); }));
    if (!r || !r->ok) std::fprintf(stderr, "streamed run failed\n");
    return now_ms() - t0;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

}  // namespace

int main() {
    runtime::ignore_sigpipe();
    std::string tmpl = (fs::temp_directory_path() / "corvane-runner-bench-XXXXXX").string();
    if (!g_mkdtemp(tmpl.data())) return 1;
    fs::path root = tmpl;

    // The long line first, while the heap is small.
    {
        const std::size_t size = 50u * 1000 * 1000;
        fs::path file = root / "one-line";
        {
            std::ofstream out(file, std::ios::binary);
            std::string block(1 << 20, 'x');
            for (std::size_t left = size; left > 0;) {
                std::size_t n = std::min(left, block.size());
                out.write(block.data(), std::streamsize(n));
                left -= n;
            }
        }
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        long before = status_kb("VmRSS:");
        Counter c;
        double ms = ours_run(file.string(), c);
        long peak = status_kb("VmHWM:");
        double grew_mb = double(peak - before) / 1000.0;
        fmt::print(
            "one 50 MB line: {:.0f} ms, {} line(s) of {} bytes delivered; peak resident size grew by "
            "{:.1f} MB = {:.3f}x the line\n",
            ms, c.lines, c.bytes, grew_mb, grew_mb / 50.0);
        fs::remove(file);
    }

    for (int lines : {10000, 100000, 1000000}) {
        fs::path file = root / fmt::format("lines-{}", lines);
        {
            std::ofstream out(file);
            for (int i = 0; i < lines; ++i) out << "some output text of a typical build line " << i << '\n';
        }
        int rounds = lines >= 1000000 ? 5 : 11;
        std::vector<double> f, o;
        Counter warm_a, warm_b;
        floor_run(file.string(), warm_a);
        ours_run(file.string(), warm_b);
        if (warm_a.lines != std::size_t(lines) || warm_b.lines != warm_a.lines || warm_b.bytes != warm_a.bytes)
            std::fprintf(stderr, "line counts differ: %zu / %zu\n", warm_a.lines, warm_b.lines);
        for (int r = 0; r < rounds; ++r) {
            Counter a, b;
            f.push_back(floor_run(file.string(), a));
            o.push_back(ours_run(file.string(), b));
        }
        double fm = median(f), om = median(o);
        fmt::print("{} lines (median of {}): floor {:.1f} ms, run_streaming {:.1f} ms, ratio {:.2f}\n", lines, rounds,
                   fm, om, om / fm);
        std::fflush(stdout);
        fs::remove(file);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
