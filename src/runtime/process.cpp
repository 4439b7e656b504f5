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

#include <csignal>
#include <cstring>
#include <mutex>

#include "runtime/async.hpp"

namespace runtime {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

constexpr gsize kChunk = 64 * 1024;

struct Launched {
    GPid pid;
    int out_fd;
    int err_fd;
    int in_fd;  // -1: the null device
};

// Owns itself from spawn until both pipes reach their end, the child is
// reaped and stdin is closed; the awaiting side may detach at any time.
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

    ChildIo(const Launched& child, Consumer* c, std::optional<std::string> input)
        : pid_(child.pid), stdin_(child.in_fd >= 0 ? g_unix_output_stream_new(child.in_fd, TRUE) : nullptr),
          consumer_(c), input_(std::move(input)) {
        streams_[0].in = g_unix_input_stream_new(child.out_fd, TRUE);
        streams_[1].in = g_unix_input_stream_new(child.err_fd, TRUE);
        streams_[0].kind = Stream::Out;
        streams_[1].kind = Stream::Err;
    }

    void start() {
        pending_ = 3;
        if (input_) {
            ++pending_;
            GOutputStream* in = stdin_;
            // Non-blocking: a large write must not stall the main loop while
            // the child waits for us to read its output.
            g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in)), TRUE, nullptr);
            g_output_stream_write_all_async(in, input_->data(), input_->size(), G_PRIORITY_DEFAULT, nullptr,
                                            &ChildIo::on_written, this);
        }
        for (auto& p : streams_)
            if (G_IS_UNIX_INPUT_STREAM(p.in))
                g_unix_set_fd_nonblocking(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(p.in)), TRUE, nullptr);
        read_next(0);
        read_next(1);
        g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, &ChildIo::on_exit, this, nullptr);
    }

    void detach() { consumer_ = nullptr; }

private:
    struct Pipe {
        GInputStream* in = nullptr;
        Stream kind = Stream::Out;
        std::string partial;
        bool poisoned = false;
        bool ended = false;
    };

    void read_next(int i) {
        g_input_stream_read_bytes_async(streams_[i].in, kChunk, G_PRIORITY_DEFAULT, nullptr,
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
        if (p.poisoned) return;
        const char* end = data + n;
        const char* cur = data;
        // One validation for the whole run of complete lines; only a chunk
        // holding bad bytes is checked line by line.
        const char* last_nl = static_cast<const char*>(memrchr(data, '\n', n));
        bool chunk_valid = last_nl && g_utf8_validate(data, gssize(last_nl - data), nullptr);
        while (cur < end) {
            const char* nl = static_cast<const char*>(std::memchr(cur, '\n', end - cur));
            if (!nl) {
                p.partial.append(cur, end - cur);
                break;
            }
            if (p.partial.empty()) {
                deliver(p, std::string_view(cur, nl - cur), chunk_valid);
            } else {
                p.partial.append(cur, nl - cur);
                std::string whole = std::move(p.partial);
                p.partial.clear();
                deliver(p, whole, false);
            }
            if (p.poisoned || !consumer_) return;
            cur = nl + 1;
        }
    }

    void deliver(Pipe& p, std::string_view line, bool known_valid) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!known_valid && !g_utf8_validate(line.data(), gssize(line.size()), nullptr)) {
            p.poisoned = true;
            p.partial.clear();
            return;
        }
        (*consumer_->sink)(p.kind, line);
    }

    void end_stream(int i) {
        Pipe& p = streams_[i];
        p.ended = true;
        if (consumer_ && consumer_->lines && !p.poisoned && !p.partial.empty()) {
            std::string last = std::move(p.partial);
            deliver(p, last, false);
        }
        p.partial.clear();
        finish_one();
    }

    static void on_written(GObject* src, GAsyncResult* res, gpointer self) {
        auto* io = static_cast<ChildIo*>(self);
        GError* error = nullptr;
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &error);
        if (error) g_error_free(error);  // a child that does not read its input is fine
        g_output_stream_close_async(G_OUTPUT_STREAM(src), G_PRIORITY_DEFAULT, nullptr, &ChildIo::on_closed, io);
    }

    static void on_closed(GObject* src, GAsyncResult* res, gpointer self) {
        GError* error = nullptr;
        g_output_stream_close_finish(G_OUTPUT_STREAM(src), res, &error);
        if (error) g_error_free(error);
        static_cast<ChildIo*>(self)->finish_one();
    }

    static void on_exit(GPid, gint wait_status, gpointer self) {
        auto* io = static_cast<ChildIo*>(self);
        io->status_.started = true;
        if (WIFEXITED(wait_status)) {
            io->status_.exit_code = WEXITSTATUS(wait_status);
            io->status_.success = io->status_.exit_code == 0;
        } else if (WIFSIGNALED(wait_status)) {
            io->status_.signal = WTERMSIG(wait_status);
        }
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
        if (streams_[0].ended && streams_[1].ended && status_.started) wake();
    }

    void wake() {
        if (!consumer_) return;
        auto* c = std::exchange(consumer_, nullptr);
        *c->exit = status_;
        c->done = true;
        if (auto* w = std::exchange(c->waiter, nullptr)) w->fire();
    }

    GPid pid_;
    GOutputStream* stdin_;
    Consumer* consumer_;
    std::optional<std::string> input_;
    Pipe streams_[2];
    ChildExit status_;
    int pending_ = 0;
};

// posix_spawn rather than fork: forking a process with a large heap costs
// milliseconds per child, and a probe of a folder starts hundreds.
std::optional<Launched> launch(const ChildSpec& spec, std::string& error_text) {
    ignore_sigpipe();
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_text = g_strerror(errno);
        return std::nullopt;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        error_text = g_strerror(errno);
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    if (spec.stdin_text && pipe2(in, O_CLOEXEC) != 0) {
        error_text = g_strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return std::nullopt;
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

    // The child gets default signal handling: our ignored SIGPIPE must not leak into it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    if (rc != 0) {
        for (int fd : {out[0], err[0], in[1]})
            if (fd >= 0) close(fd);
        if (spec.cwd && !g_file_test(spec.cwd->c_str(), G_FILE_TEST_IS_DIR))
            error_text = fmt::format("Failed to change to directory “{}” ({})", *spec.cwd, g_strerror(rc));
        else
            error_text = fmt::format("Failed to execute child process “{}” ({})", spec.program, g_strerror(rc));
        return std::nullopt;
    }
    return Launched{pid, out[0], err[0], in[1]};
}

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
        io_->start();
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
    std::string error_text;
    auto child = launch(spec, error_text);
    if (!child) {
        out.exit.start_error = error_text;
        co_return out;
    }
    ChildIo::Consumer c;
    c.out = &out.out;
    c.err = &out.err;
    c.exit = &out.exit;
    auto* io = new ChildIo(*child, &c, std::move(spec.stdin_text));
    co_await ChildAwaiter(io, &c);
    co_return out;
}

Task<ChildExit> stream_lines(ChildSpec spec, LineSink sink) {
    ChildExit exit;
    std::string error_text;
    auto child = launch(spec, error_text);
    if (!child) {
        exit.start_error = error_text;
        co_return exit;
    }
    ChildIo::Consumer c;
    c.lines = true;
    c.sink = &sink;
    c.exit = &exit;
    auto* io = new ChildIo(*child, &c, std::move(spec.stdin_text));
    co_await ChildAwaiter(io, &c);
    co_return exit;
}

}  // namespace runtime
