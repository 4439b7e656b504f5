#include "runtime/process.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "runtime/async.hpp"

namespace runtime {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

constexpr gsize kChunk = 64 * 1024;
// Kept beyond a line's bound, so a character that straddles it is whole.
constexpr std::size_t kSlack = 4;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::size_t trailing_blank(std::string_view s) {
    std::size_t j = s.size();
    while (j > 0 && is_blank(static_cast<unsigned char>(s[j - 1]))) --j;
    return s.size() - j;
}

struct Launched {
    GPid pid;
    int out_fd;
    int err_fd;
    int in_fd;  // -1: the null device
};

struct LaunchResult {
    std::optional<Launched> child;
    std::string error;
};

// Runs on a spawn worker: touches nothing but its arguments.
// posix_spawn rather than fork: forking a process with a large heap costs
// milliseconds per child, and a probe of a folder starts hundreds.
LaunchResult launch(const ChildSpec& spec, const std::vector<std::string>& env) {
    LaunchResult r;
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        return r;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        close(out[0]);
        close(out[1]);
        return r;
    }
    if (spec.stdin_text && pipe2(in, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.stdin_text)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

    // The child gets default signal handling (our ignored SIGPIPE must not
    // leak into it) and a session of its own, so it has no controlling
    // terminal to prompt on.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    if (rc != 0) {
        for (int fd : {out[0], err[0], in[1]})
            if (fd >= 0) close(fd);
        if (spec.cwd && !g_file_test(spec.cwd->c_str(), G_FILE_TEST_IS_DIR))
            r.error = fmt::format("Failed to change to directory “{}” ({})", *spec.cwd, g_strerror(rc));
        else
            r.error = fmt::format("Failed to execute child process “{}” ({})", spec.program, g_strerror(rc));
        return r;
    }
    r.child = Launched{pid, out[0], err[0], in[1]};
    return r;
}

// A few threads start children: posix_spawn blocks its caller until the
// child has exec'd, which must never be the main loop's time.
void submit_to_spawner(std::function<void()> job) {
    static GThreadPool* pool = [] {
        auto run = [](gpointer data, gpointer) {
            auto* j = static_cast<std::function<void()>*>(data);
            (*j)();
            delete j;
        };
        gint threads = gint(std::clamp(g_get_num_processors() / 2, 1u, 4u));
        return g_thread_pool_new(run, nullptr, threads, FALSE, nullptr);
    }();
    g_thread_pool_push(pool, new std::function<void()>(std::move(job)), nullptr);
}

// Our environment as the child gets it, read on the main context (the only
// thread that changes it) and handed to the spawn worker as a copy.
std::vector<std::string> child_environment(const ChildSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (auto& [name, value] : spec.env)
            replaced = replaced || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                                    entry[name.size()] == '=');
        if (!replaced) env.emplace_back(entry);
    }
    for (auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    return env;
}

// Owns itself from the spawn request until both pipes reach their end, the
// child is reaped and stdin is closed; the awaiting side may detach at any
// time, also before the child has started.
class ChildIo {
public:
    struct Consumer {
        bool lines = false;
        LineSink* sink = nullptr;
        std::string* out = nullptr;
        std::string* err = nullptr;
        ChildExit* exit = nullptr;
        detail::Waiter* waiter = nullptr;
        bool done = false;
    };

    ChildIo(ChildSpec spec, Consumer* c) : spec_(std::move(spec)), consumer_(c) {}

    void begin() {
        // Never with the environment from before the login shell's answer.
        detail::after_environment([this] { spawn(); });
    }

    void spawn() {
        ignore_sigpipe();
        auto env = child_environment(spec_);
        // spec_ is not touched on the main context until the result is back.
        submit_to_spawner([this, env = std::move(env)] {
            auto r = launch(spec_, env);
            detail::post_to_main([this, r] { launched(r); }, kChildPriority);
        });
    }

    void detach() { consumer_ = nullptr; }

private:
    struct Pipe {
        GInputStream* in = nullptr;
        Stream kind = Stream::Out;
        std::string partial;            // the pending line, at most max_line + kSlack bytes when bounded
        std::size_t partial_bytes = 0;  // its full length
        std::size_t partial_blank = 0;  // blank bytes at its current end
        char partial_last = 0;
        bool ended = false;
    };

    void launched(const LaunchResult& r) {
        if (!r.child) {
            status_.start_error = r.error;
            wake();
            delete this;
            return;
        }
        const Launched& child = *r.child;
        status_.started = true;
        pid_ = child.pid;
        if (child.in_fd >= 0) stdin_ = g_unix_output_stream_new(child.in_fd, TRUE);
        streams_[0].in = g_unix_input_stream_new(child.out_fd, TRUE);
        streams_[1].in = g_unix_input_stream_new(child.err_fd, TRUE);
        streams_[0].kind = Stream::Out;
        streams_[1].kind = Stream::Err;
        start();
    }

    void start() {
        pending_ = 3;
        if (stdin_) {
            ++pending_;
            // Non-blocking: a large write must not stall the main loop while
            // the child waits for us to read its output.
            g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(stdin_)), TRUE, nullptr);
            const std::string& input = *spec_.stdin_text;
            g_output_stream_write_all_async(stdin_, input.data(), input.size(), kChildPriority, nullptr,
                                            &ChildIo::on_written, this);
        }
        for (auto& p : streams_)
            g_unix_set_fd_nonblocking(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(p.in)), TRUE, nullptr);
        read_next(0);
        read_next(1);
        g_child_watch_add_full(kChildPriority, pid_, &ChildIo::on_exit, this, nullptr);
    }

    void read_next(int i) {
        g_input_stream_read_bytes_async(streams_[i].in, kChunk, kChildPriority, nullptr,
                                        i == 0 ? &ChildIo::on_read_out : &ChildIo::on_read_err, this);
    }

    static void on_read_out(GObject* src, GAsyncResult* res, gpointer self) {
        static_cast<ChildIo*>(self)->on_read(0, src, res);
    }
    static void on_read_err(GObject* src, GAsyncResult* res, gpointer self) {
        static_cast<ChildIo*>(self)->on_read(1, src, res);
    }

    void on_read(int i, GObject* src, GAsyncResult* res) {
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &error);
        gsize n = 0;
        const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
        if (error || n == 0) {
            // End of stream, or a read error: this reader is finished.
            if (error) g_error_free(error);
            if (bytes) g_bytes_unref(bytes);
            end_stream(i);
            return;
        }
        take(i, data, n);
        g_bytes_unref(bytes);
        read_next(i);
    }

    void take(int i, const char* data, gsize n) {
        Pipe& p = streams_[i];
        if (!consumer_) return;
        if (!consumer_->lines) {
            (i == 0 ? *consumer_->out : *consumer_->err).append(data, n);
            return;
        }
        const char* end = data + n;
        const char* cur = data;
        // One validation for the whole run of complete lines; only a chunk
        // holding bad bytes is decoded line by line.
        const char* last_nl = static_cast<const char*>(memrchr(data, '\n', n));
        bool chunk_valid =
            last_nl && base::text::valid_prefix(std::string_view(data, last_nl - data)) == gsize(last_nl - data);
        while (cur < end) {
            const char* nl = static_cast<const char*>(std::memchr(cur, '\n', end - cur));
            if (!nl) {
                add_partial(p, cur, end - cur);
                break;
            }
            if (p.partial_bytes == 0) {
                deliver_whole(p, std::string_view(cur, nl - cur), chunk_valid);
            } else {
                add_partial(p, cur, nl - cur);
                deliver_partial(p);
            }
            if (!consumer_) return;
            cur = nl + 1;
        }
    }

    void add_partial(Pipe& p, const char* s, std::size_t n) {
        if (n == 0) return;
        p.partial_bytes += n;
        p.partial_last = s[n - 1];
        std::size_t blank = trailing_blank(std::string_view(s, n));
        p.partial_blank = blank == n ? p.partial_blank + n : blank;
        std::size_t room = n;
        if (spec_.max_line) {
            std::size_t keep = spec_.max_line + kSlack;
            room = p.partial.size() < keep ? std::min(n, keep - p.partial.size()) : 0;
        }
        p.partial.append(s, room);
    }

    // A line that lies whole in one chunk.
    void deliver_whole(Pipe& p, std::string_view line, bool known_valid) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t bytes = line.size();
        bool cut = spec_.max_line && bytes > spec_.max_line;
        std::size_t blank = cut ? trailing_blank(line) : 0;
        if (cut) line = line.substr(0, spec_.max_line + kSlack);
        deliver(p, line, bytes, blank, cut, known_valid && !cut);
    }

    void deliver_partial(Pipe& p) {
        std::size_t bytes = p.partial_bytes;
        std::size_t blank = p.partial_blank;
        if (p.partial_last == '\r') --bytes, --blank;
        if (p.partial.size() > bytes) p.partial.resize(bytes);
        bool cut = spec_.max_line && bytes > spec_.max_line;
        deliver(p, p.partial, bytes, blank, cut, false);
        p.partial.clear();
        p.partial_bytes = 0;
        p.partial_blank = 0;
        p.partial_last = 0;
        // An unbounded run may have held one huge line: give it back.
        if (p.partial.capacity() > 4 * kChunk) p.partial.shrink_to_fit();
    }

    void deliver(Pipe& p, std::string_view raw, std::size_t bytes, std::size_t blank, bool cut, bool known_valid) {
        Line line;
        line.stream = p.kind;
        line.bytes = bytes;
        line.trailing_blank = blank;
        line.cut = cut;
        if (known_valid || base::text::valid_prefix(raw) == raw.size()) {
            line.text = raw;
        } else {
            decoded_.clear();
            base::text::append_decoded(decoded_, raw);
            line.text = decoded_;
        }
        (*consumer_->sink)(line);
    }

    void end_stream(int i) {
        Pipe& p = streams_[i];
        p.ended = true;
        if (consumer_ && consumer_->lines && p.partial_bytes > 0) deliver_partial(p);
        p.partial.clear();
        p.partial.shrink_to_fit();
        finish_one();
    }

    static void on_written(GObject* src, GAsyncResult* res, gpointer self) {
        auto* io = static_cast<ChildIo*>(self);
        GError* error = nullptr;
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &error);
        if (error) g_error_free(error);  // a child that does not read its input is fine
        g_output_stream_close_async(G_OUTPUT_STREAM(src), kChildPriority, nullptr, &ChildIo::on_closed, io);
    }

    static void on_closed(GObject* src, GAsyncResult* res, gpointer self) {
        GError* error = nullptr;
        g_output_stream_close_finish(G_OUTPUT_STREAM(src), res, &error);
        if (error) g_error_free(error);
        static_cast<ChildIo*>(self)->finish_one();
    }

    static void on_exit(GPid, gint wait_status, gpointer self) {
        auto* io = static_cast<ChildIo*>(self);
        if (WIFEXITED(wait_status)) {
            io->status_.exit_code = WEXITSTATUS(wait_status);
            io->status_.success = io->status_.exit_code == 0;
        } else if (WIFSIGNALED(wait_status)) {
            io->status_.signal = WTERMSIG(wait_status);
        }
        io->exited_ = true;
        g_spawn_close_pid(io->pid_);
        io->finish_one();
    }

    void finish_one() {
        // The consumer is woken once the readers and the wait are done; stdin
        // may still be closing, which it does not need to see.
        if (--pending_ == 0) {
            wake();
            for (auto& p : streams_) g_object_unref(p.in);
            if (stdin_) g_object_unref(stdin_);
            delete this;
            return;
        }
        if (streams_[0].ended && streams_[1].ended && exited_) wake();
    }

    void wake() {
        if (!consumer_) return;
        auto* c = std::exchange(consumer_, nullptr);
        *c->exit = status_;
        c->done = true;
        if (auto* w = std::exchange(c->waiter, nullptr)) w->fire();
    }

    ChildSpec spec_;
    Consumer* consumer_;
    GPid pid_ = 0;
    GOutputStream* stdin_ = nullptr;
    Pipe streams_[2];
    std::string decoded_;  // reused for lines that needed replacing
    ChildExit status_;
    bool exited_ = false;
    int pending_ = 0;
};

// Waits on a ChildIo; its destructor detaches, so a cancelled task leaves
// the child to finish alone.
class ChildAwaiter {
public:
    ChildAwaiter(ChildIo* io, ChildIo::Consumer* c) : io_(io), c_(c) {}
    ChildAwaiter(const ChildAwaiter&) = delete;
    ~ChildAwaiter() {
        if (io_ && !c_->done) io_->detach();
    }
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        waiter_.arm(h);
        c_->waiter = &waiter_;
        io_->begin();
    }
    void await_resume() {}

private:
    ChildIo* io_;
    ChildIo::Consumer* c_;
    detail::Waiter waiter_;
};

}  // namespace

Task<Captured> capture(ChildSpec spec) {
    Captured out;
    ChildIo::Consumer c;
    c.out = &out.out;
    c.err = &out.err;
    c.exit = &out.exit;
    auto* io = new ChildIo(std::move(spec), &c);
    co_await ChildAwaiter(io, &c);
    co_return out;
}

Task<ChildExit> stream_lines(ChildSpec spec, LineSink sink) {
    ChildExit exit;
    ChildIo::Consumer c;
    c.lines = true;
    c.sink = &sink;
    c.exit = &exit;
    auto* io = new ChildIo(std::move(spec), &c);
    co_await ChildAwaiter(io, &c);
    co_return exit;
}

}  // namespace runtime
