// git::run_streaming against an honest floor: the same pre-made file read
// through `cat`, its output split into lines in this process (read(2) and
// memchr), checked to be UTF-8 (a plain word-at-a-time test for bytes past
// ASCII, GLib's validation only for a read that has any), each line handed
// to the caller's callback as the runner gets it (a git::OnLine) and added
// to a plain collected text (every line until the cap's worth is held, and
// the total length); no main loop. Beside it the bare split alone (an
// inlined counter, no validation, no text), as the floor was before.
// These two start `cat` on the calling thread and read it there, which the
// program may not do; the main-loop floor does the same work the way the
// program must: the start (pipes for stdout and stderr, nothing else
// inherited) on a worker thread fed by a queue, since posix_spawn blocks
// its caller until the child has exec'd; the pid and pipes posted back to
// the main context; both pipes read from the GLib main loop (an fd source
// each, non-blocking, a pipe-full per read, stderr read and dropped); the
// lines handled as the complete floor handles them; reaped with waitpid
// once both pipes have ended.
// Every floor's `cat` is started exactly as the program starts it
// (runtime::spawn_child: same spawn flags, a session of its own, the same
// CPU priority, stdin from the null device) and writes into a pipe of the
// runner's size, read a pipe-full (256 KiB) at a time like the runner's.
// 10^4, 10^5 and 10^6 lines, runs interleaved; wall time, and this
// process's CPU time (all its threads; the child's excluded on all sides).
// Then one line of 50 MB without a line feed: the growth of the peak
// resident size while it is streamed, against the line's size.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// What a floor does with each read: with `complete`, the whole of the
// runner's work (valid UTF-8, the caller's callback as the runner gets it,
// the collected text); else only the split.
struct Lines {
    explicit Lines(Counter& c, bool whole = true) : count(c), complete(whole) {}
    Counter& count;
    bool complete;
    services::git::OnLine on_line = [c = &count](std::string_view l) { (*c)(l); };
    Text text;
    // A line that lies whole in one read is handed over where it lies; only
    // one that spans reads is copied.
    std::string partial;

    void line(std::string_view l) {
        if (!complete) return count(l);
        on_line(l);
        text.add(l);
    }
    void take(const char* cur, std::size_t n) {
        const char* end = cur + n;
        if (complete && !valid_utf8(cur, n)) std::fprintf(stderr, "not UTF-8\n");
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
    void finish() {
        if (!partial.empty()) line(partial);
        if (text.total > services::git::kCapLimit) text.head.resize(services::git::kCapLimit);
    }
};

constexpr std::size_t kRead = 256 * 1024;  // a pipe-full, as the runner reads

// Stdin from the null device, stdout into a pipe; with `err`, the runner's
// whole set (stderr into a pipe too, nothing else inherited), else the
// older floors' (stderr left as it is).
int start_cat(pid_t& pid, const std::string& file, const int (&out)[2], const int* err = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (err) {
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    } else {
        posix_spawn_file_actions_addclose(&fa, out[0]);
    }
    const char* argv[] = {"cat", file.c_str(), nullptr};
    int rc = runtime::spawn_child(pid, "cat", &fa, const_cast<char**>(argv), environ, runtime::ChildPriority::Ours);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

double floor_run(const std::string& file, Counter& count, bool complete = true) {
    double t0 = now_ms();
    Lines lines(count, complete);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[0], F_SETPIPE_SZ, int(kRead));  // the pipe the runner gives a child
    pid_t pid = 0;
    start_cat(pid, file, fds);
    close(fds[1]);
    std::vector<char> buf(kRead);
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) lines.take(buf.data(), std::size_t(n));
    lines.finish();
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return now_ms() - t0;
}

// The main-loop floor's spawn worker: posix_spawn blocks its caller until
// the child has exec'd, so the main loop hands the start to one thread that
// lives as long as the process, fed by a queue.
class SpawnWorker {
public:
    static SpawnWorker& get() {
        static SpawnWorker* w = new SpawnWorker;  // its thread never ends
        return *w;
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    SpawnWorker() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// One child of the main-loop floor, from the start request to the reap.
struct LoopChild {
    explicit LoopChild(Counter& count) : lines(count) {}
    Lines lines;
    pid_t pid = 0;
    int rc = 0;
    int fd[2] = {-1, -1};  // stdout, stderr
    int open = -1;         // pipes not yet at their end; -1 before the start

    // On the worker: the pipes and the start; the result back to the main
    // context as the runner posts it.
    void start(const std::string& file) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        fcntl(out[0], F_SETPIPE_SZ, int(kRead));
        rc = start_cat(pid, file, out, err);
        close(out[1]);
        close(err[1]);
        fd[0] = out[0];
        fd[1] = err[0];
        g_idle_add_full(runtime::kChildPriority, &LoopChild::launched, this, nullptr);
    }

    static gboolean launched(gpointer self) {
        auto* c = static_cast<LoopChild*>(self);
        if (c->rc != 0) std::fprintf(stderr, "spawn failed\n");
        c->open = 2;
        for (int i = 0; i < 2; ++i) {
            g_unix_set_fd_nonblocking(c->fd[i], TRUE, nullptr);
            GSource* s = g_unix_fd_source_new(c->fd[i], GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
            g_source_set_priority(s, runtime::kChildPriority);
            // Left in the poll set while it is dispatched: no wake-ups of the
            // loop to take it out and put it back for every read.
            g_source_set_can_recurse(s, TRUE);
            g_source_set_callback(s, G_SOURCE_FUNC(i == 0 ? &LoopChild::on_out : &LoopChild::on_err), c, nullptr);
            g_source_attach(s, g_main_context_default());
            g_source_unref(s);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_out(gint, GIOCondition, gpointer self) { return static_cast<LoopChild*>(self)->readable(0); }
    static gboolean on_err(gint, GIOCondition, gpointer self) { return static_cast<LoopChild*>(self)->readable(1); }

    gboolean readable(int i) {
        static std::vector<char> buf(kRead);  // one for every child, as the runner's
        ssize_t n = read(fd[i], buf.data(), buf.size());
        if (n > 0) {
            if (i == 0) lines.take(buf.data(), std::size_t(n));  // stderr is dropped
            return G_SOURCE_CONTINUE;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
        close(fd[i]);
        if (--open == 0) {
            lines.finish();
            int status;
            waitpid(pid, &status, 0);
        }
        return G_SOURCE_REMOVE;
    }
};

// The work the program must do around a child: started from the spawn
// worker, both pipes served by the main loop, reaped once they end.
double loop_run(const std::string& file, Counter& count) {
    double t0 = now_ms();
    LoopChild child(count);
    SpawnWorker::get().submit([&child, &file] { child.start(file); });
    while (child.open != 0) g_main_context_iteration(nullptr, TRUE);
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
    // `--only floor|bare|loop|ours LINES ROUNDS`: one side alone, for a profiler.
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
            t.push_back(ours ? ours_run(file.string(), c)
                        : side == "loop" ? loop_run(file.string(), c)
                                         : floor_run(file.string(), c, side == "floor"));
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
        std::vector<double> f, o, fc, oc, bf, bc, lf, lc;
        Counter warm_a, warm_b, warm_c;
        floor_run(file.string(), warm_a);
        ours_run(file.string(), warm_b);
        loop_run(file.string(), warm_c);  // also starts the spawn worker
        if (warm_a.lines != std::size_t(lines) || warm_b.lines != warm_a.lines || warm_b.bytes != warm_a.bytes ||
            warm_c.lines != warm_a.lines || warm_c.bytes != warm_a.bytes)
            std::fprintf(stderr, "line counts differ: %zu / %zu / %zu\n", warm_a.lines, warm_b.lines, warm_c.lines);
        for (int r = 0; r < rounds; ++r) {
            Counter a, b, c, d;
            double c0 = cpu_ms();
            f.push_back(floor_run(file.string(), a));
            double c1 = cpu_ms();
            o.push_back(ours_run(file.string(), b));
            double c2 = cpu_ms();
            bf.push_back(floor_run(file.string(), c, false));
            double c3 = cpu_ms();
            lf.push_back(loop_run(file.string(), d));
            fc.push_back(c1 - c0);
            oc.push_back(c2 - c1);
            bc.push_back(c3 - c2);
            lc.push_back(cpu_ms() - c3);
        }
        double fm = median(f), om = median(o), fcm = median(fc), ocm = median(oc), bm = median(bf), bcm = median(bc);
        double lm = median(lf), lcm = median(lc);
        fmt::print(
            "{} lines (median of {}): floor {:.1f} ms, run_streaming {:.1f} ms, ratio {:.2f}; CPU time of this "
            "process {:.1f} vs {:.1f} ms, ratio {:.2f}. Against the bare split: {:.1f} ms, ratio {:.2f}; CPU "
            "{:.1f} ms, ratio {:.2f}. Against the main-loop floor: {:.1f} ms, ratio {:.2f}; CPU {:.1f} ms, "
            "ratio {:.2f}\n",
            lines, rounds, fm, om, om / fm, fcm, ocm, ocm / fcm, bm, om / bm, bcm, ocm / bcm, lm, om / lm, lcm,
            ocm / lcm);
        std::fflush(stdout);
        fs::remove(file);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
