// git::run_streaming against an honest floor: the same pre-made file read
// through `cat`, its output split into lines in this process (read(2) and
// memchr), checked to be UTF-8 (a plain word-at-a-time test for bytes past
// ASCII, GLib's validation only for a read that has any), each line handed
// to the caller's callback as the runner gets it (a git::OnLine) and added
// to a plain collected text (every line until the cap's worth is held, and
// the total length); no main loop. Beside it the bare split alone (an
// inlined counter, no validation, no text), as the floor was before.
// The floors' `cat` is started exactly as the program starts it
// (runtime::spawn_child: same spawn flags, a session of its own, the same
// CPU priority, stdin from the null device) and writes into a pipe of the
// runner's size, read a pipe-full (256 KiB) at a time like the runner's.
// 10^4, 10^5 and 10^6 lines, runs interleaved; wall time, and this
// process's CPU time (the child's excluded on both sides).
// Then one line of 50 MB without a line feed: the growth of the peak
// resident size while it is streamed, against the line's size.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// This process's CPU time (all its threads, not the child's), in ms.
double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The per-line work both sides do.
struct Counter {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    void operator()(std::string_view l) {
        ++lines;
        bytes += l.size();
    }
};

// The floor's collected text: every line while the cap's worth is not yet
// held, and the total length (the lines here have no white space to trim).
struct Text {
    std::string head;
    std::size_t total = 0;
    void add(std::string_view line) {
        if (total) ++total;
        if (head.size() <= services::git::kCapLimit) {
            if (total) head.push_back('\n');
            head.append(line);
        }
        total += line.size();
    }
};

// Valid UTF-8: a read of nothing but ASCII needs no closer look.
bool valid_utf8(const char* s, std::size_t n) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        any |= word;
    }
    for (; i < n; ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & 0x8080808080808080ULL) == 0 || g_utf8_validate_len(s, gssize(n), nullptr);
}

// `complete`: the whole of the runner's work (valid UTF-8, the caller's
// callback as the runner gets it, the collected text); else only the split.
double floor_run(const std::string& file, Counter& count, bool complete = true) {
    double t0 = now_ms();
    const services::git::OnLine on_line = [&](std::string_view l) { count(l); };
    Text text;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[0], F_SETPIPE_SZ, 4 * 64 * 1024);  // the pipe the runner gives a child
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {"cat", file.c_str(), nullptr};
    pid_t pid = 0;
    runtime::spawn_child(pid, "cat", &fa, const_cast<char**>(argv), environ, runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::vector<char> buf(256 * 1024);
    // A line that lies whole in one read is handed over where it lies; only
    // one that spans reads is copied.
    std::string partial;
    ssize_t n;
    auto line = [&](std::string_view l) {
        if (!complete) return count(l);
        on_line(l);
        text.add(l);
    };
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) {
        const char* cur = buf.data();
        const char* end = cur + n;
        if (complete && !valid_utf8(cur, std::size_t(n))) std::fprintf(stderr, "not UTF-8\n");
        while (const char* nl = static_cast<const char*>(std::memchr(cur, '\n', end - cur))) {
            if (partial.empty()) {
                line(std::string_view(cur, nl - cur));
            } else {
                partial.append(cur, nl - cur);
                line(partial);
                partial.clear();
            }
            cur = nl + 1;
        }
        partial.append(cur, end - cur);
    }
    if (!partial.empty()) line(partial);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (text.total > services::git::kCapLimit) text.head.resize(services::git::kCapLimit);
    return now_ms() - t0;
}

double ours_run(const std::string& file, Counter& count) {
    double t0 = now_ms();
    services::git::Args args{file};
    auto r = runtime::block_on(
        services::git::run_streaming(std::nullopt, "cat", args, "", [&](std::string_view l) { count(l); }));
    if (!r || !r->ok()) std::fprintf(stderr, "streamed run failed\n");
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

int main(int argc, char** argv) {
    runtime::ignore_sigpipe();
    // `--only floor|bare|ours LINES ROUNDS`: one side alone, for a profiler.
    if (argc == 5 && std::string(argv[1]) == "--only") {
        fs::path file = fs::temp_directory_path() / fmt::format("corvane-runner-only-{}", getpid());
        {
            std::ofstream out(file);
            for (int i = 0, n = std::atoi(argv[3]); i < n; ++i)
                out << "some output text of a typical build line " << i << '\n';
        }
        const std::string side = argv[2];
        bool ours = side == "ours";
        std::vector<double> t;
        for (int r = 0, n = std::atoi(argv[4]); r < n; ++r) {
            Counter c;
            t.push_back(ours ? ours_run(file.string(), c) : floor_run(file.string(), c, side == "floor"));
        }
        fmt::print("{} {} lines: median {:.1f} ms\n", argv[2], argv[3], median(t));
        fs::remove(file);
        return 0;
    }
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
        int rounds = lines >= 1000000 ? 9 : 15;
        std::vector<double> f, o, fc, oc, bf, bc;
        Counter warm_a, warm_b;
        floor_run(file.string(), warm_a);
        ours_run(file.string(), warm_b);
        if (warm_a.lines != std::size_t(lines) || warm_b.lines != warm_a.lines || warm_b.bytes != warm_a.bytes)
            std::fprintf(stderr, "line counts differ: %zu / %zu\n", warm_a.lines, warm_b.lines);
        for (int r = 0; r < rounds; ++r) {
            Counter a, b, c;
            double c0 = cpu_ms();
            f.push_back(floor_run(file.string(), a));
            double c1 = cpu_ms();
            o.push_back(ours_run(file.string(), b));
            double c2 = cpu_ms();
            bf.push_back(floor_run(file.string(), c, false));
            fc.push_back(c1 - c0);
            oc.push_back(c2 - c1);
            bc.push_back(cpu_ms() - c2);
        }
        double fm = median(f), om = median(o), fcm = median(fc), ocm = median(oc), bm = median(bf), bcm = median(bc);
        fmt::print(
            "{} lines (median of {}): floor {:.1f} ms, run_streaming {:.1f} ms, ratio {:.2f}; CPU time of this "
            "process {:.1f} vs {:.1f} ms, ratio {:.2f}. Against the bare split: {:.1f} ms, ratio {:.2f}; CPU "
            "{:.1f} ms, ratio {:.2f}\n",
            lines, rounds, fm, om, om / fm, fcm, ocm, ocm / fcm, bm, om / bm, bcm, ocm / bcm);
        std::fflush(stdout);
        fs::remove(file);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
