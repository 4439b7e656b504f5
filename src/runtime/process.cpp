#include "runtime/process.hpp"

#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/async.hpp"

namespace runtime {

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Background::Background(internal::RootState* root) : root_(root) {
    if (!root_) return;
    static unsigned long long order = 0;
    was_ = root_->background;
    root_->background = true;
    if (root_->background_order == 0) root_->background_order = ++order;
}

Background::~Background() {
    if (root_) root_->background = was_;
}

unsigned background_bound() {
    static const unsigned bound = std::max(1u, g_get_num_processors());
    return bound;
}

int spawn_child(pid_t& pid, const char* program, const posix_spawn_file_actions_t* actions, char* const argv[],
                char* const envp[], ChildPriority priority) {
    // The child gets default signal handling (our ignored SIGPIPE must not
    // leak into it) and a session of its own, so it has no controlling
    // terminal to prompt on.
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    int rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    if (rc != 0) {
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    // Below the window's CPU priority, by the idle policy: any user may
    // choose it, and it survives setsid and exec. A waking thread of normal
    // policy preempts an idle-policy one at once, though only within one
    // scheduling group: with the kernel's automatic grouping each child's
    // session is a group of its own, which is why so few of them run at once.
    // It holds from the child's first instruction: posix_spawn takes no such
    // policy, so a short-lived thread takes it and starts the child, which
    // inherits it. Set on the child after the spawn, it came too late: most
    // children had run for milliseconds at ours (the exec, the dynamic
    // linking), and that was when the window's timers were late. The caller
    // keeps ours: an ordinary user's thread cannot leave the idle policy,
    // and spawn workers at idle queue every start behind the machine's
    // other work. When the thread may not take it, the child gets it after.
    bool inherited = false;
    auto start = [&] { rc = posix_spawnp(&pid, program, actions, &attr, argv, envp); };
    if (priority == ChildPriority::Ours) {
        start();
    } else {
        try {
            std::thread([&] {
                sched_param param{};
                inherited = sched_setscheduler(0, SCHED_IDLE, &param) == 0;
                start();
            }).join();
        } catch (const std::system_error&) {
            start();  // no thread to be had
        }
        if (rc == 0 && !inherited) {
            sched_param param{};
            sched_setscheduler(pid, SCHED_IDLE, &param);
        }
    }
    posix_spawnattr_destroy(&attr);
    return rc;
}

namespace {

constexpr gsize kChunk = 64 * 1024;
// A read takes what a full pipe holds.
static_assert(ReadBuffer::kSize == 4 * kChunk);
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
    int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        return r;
    }
    // Room for a few chunks: a fast writer wakes us less often.
    fcntl(out[0], F_SETPIPE_SZ, int(4 * kChunk));
    if (!spec.discard_err && pipe2(err, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        close(out[0]);
        close(out[1]);
        return r;
    }
    if (spec.stdin_text && pipe2(in, O_CLOEXEC) != 0) {
        r.error = g_strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return r;
    }
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd >= 0) close(fd);
        r.error = fmt::format("Failed to execute child process “{}” ({})", spec.program, g_strerror(rc));
        return r;
    }
    // Each step only if the ones before it succeeded; the first failure is
    // the start's.
    auto add = [&rc](int step) {
        if (rc == 0) rc = step;
    };
    if (spec.stdin_text)
        add(posix_spawn_file_actions_adddup2(&actions, in[0], 0));
    else
        add(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    add(posix_spawn_file_actions_adddup2(&actions, out[1], 1));
    if (spec.discard_err)
        add(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    else
        add(posix_spawn_file_actions_adddup2(&actions, err[1], 2));
    // Only the three standard streams: a descriptor some library opened
    // without close-on-exec (another child's pipe, mid-spawn) must not keep
    // that pipe open for as long as this child runs.
    add(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    bool chdir_added = false;
    if (spec.cwd && rc == 0) {
        add(posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str()));
        chdir_added = rc == 0;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (rc == 0) rc = spawn_child(pid, spec.program.c_str(), &actions, argv.data(), envp.data(), spec.priority);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (in[0] >= 0) close(in[0]);
    if (rc != 0) {
        for (int fd : {out[0], err[0], in[1]})
            if (fd >= 0) close(fd);
        if (chdir_added && !g_file_test(spec.cwd->c_str(), G_FILE_TEST_IS_DIR))
            r.error = fmt::format("Failed to change to directory “{}” ({})", *spec.cwd, g_strerror(rc));
        else
            r.error = fmt::format("Failed to execute child process “{}” ({})", spec.program, g_strerror(rc));
        return r;
    }
    r.child = Launched{pid, out[0], err[0], in[1]};
    return r;
}

// A few threads start children: posix_spawn blocks its caller until the
// child has exec'd, which must never be the main loop's time. `first`: before
// the starts already waiting.
void submit_to_spawner(std::function<void()> job, bool first) {
    static GThreadPool* pool = [] {
        auto run = [](gpointer data, gpointer) {
            auto* j = static_cast<std::function<void()>*>(data);
            (*j)();
            delete j;
        };
        gint threads = gint(std::clamp(g_get_num_processors() / 2, 1u, 4u));
        return g_thread_pool_new(run, nullptr, threads, FALSE, nullptr);
    }();
    auto* j = new std::function<void()>(std::move(job));
    g_thread_pool_push(pool, j, nullptr);
    if (first) g_thread_pool_move_to_front(pool, j);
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
        LineConsumer* sink = nullptr;
        std::string* out = nullptr;
        std::string* err = nullptr;
        ChildExit* exit = nullptr;
        internal::Waiter* waiter = nullptr;
        bool done = false;
    };

    ChildIo(ChildSpec spec, Consumer* c)
        : spec_(std::move(spec)),
          consumer_(c),
          splitters_{LineSplitter(Stream::Out, spec_.max_line, c->lines ? c->sink : nullptr),
                     LineSplitter(Stream::Err, spec_.max_line, c->lines ? c->sink : nullptr)} {}

    // `order`: the awaiting chain's background order, 0 when it is not in
    // the background.
    void begin(unsigned long long order) {
        if (spec_.ahead) {
            spawn();
            return;
        }
        if (order) spec_.priority = ChildPriority::Idle;
        if (spec_.priority == ChildPriority::Idle) order_ = order ? order : ~0ull;
        // Never with the environment from before the login shell's answer.
        internal::after_environment([this] { take_turn(); });
    }

    void detach() {
        consumer_ = nullptr;
        for (auto& s : splitters_) s.detach();
    }

private:
    // Background children running, and those waiting for a turn: by their
    // chain's order, then as they came, so the probes a refresh started
    // first end first instead of all of them together at the end.
    struct Turns {
        unsigned running = 0;
        std::multimap<unsigned long long, ChildIo*> waiting;
    };
    // Never destroyed: children still waiting for a turn when the program
    // ends are owned by it, as running ones are by their watches.
    static Turns& turns() {
        static Turns* t = new Turns;
        return *t;
    }

    void take_turn() {
        if (!order_) {
            spawn();
            return;
        }
        Turns& t = turns();
        if (t.running >= background_bound()) {
            t.waiting.emplace(order_, this);
            return;
        }
        ++t.running;
        spawn();
    }

    // A background child has ended (or never started): the next one's turn.
    void turn_over() {
        if (!order_) return;
        order_ = 0;
        Turns& t = turns();
        --t.running;
        if (t.waiting.empty()) return;
        ChildIo* next = t.waiting.begin()->second;
        t.waiting.erase(t.waiting.begin());
        ++t.running;
        next->spawn();
    }

    void spawn() {
        ignore_sigpipe();
        auto env = child_environment(spec_);
        // spec_ is not touched on the main context until the result is back.
        submit_to_spawner(
            [this, env = std::move(env)] {
                auto r = launch(spec_, env);
                internal::post_to_main([this, r] { launched(r); }, kChildPriority);
            },
            spec_.ahead);
    }

    struct Pipe {
        int fd = -1;
        GSource* source = nullptr;  // while fd is open
        bool ended = false;
        // After the exit of a child with a deadline: the bytes it wrote that
        // are still to be read (see end_at_exit). -1 before.
        int left = -1;
    };

    void launched(const LaunchResult& r) {
        if (!r.child) {
            status_.start_error = r.error;
            turn_over();
            wake();
            delete this;
            return;
        }
        const Launched& child = *r.child;
        status_.started = true;
        pid_ = child.pid;
        if (child.in_fd >= 0) stdin_ = g_unix_output_stream_new(child.in_fd, TRUE);
        streams_[0].fd = child.out_fd;
        streams_[1].fd = child.err_fd;
        start();
    }

    void start() {
        pending_ = 1;  // the exit
        if (stdin_) {
            ++pending_;
            // Non-blocking: a large write must not stall the main loop while
            // the child waits for us to read its output.
            g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(stdin_)), TRUE, nullptr);
            const std::string& input = *spec_.stdin_text;
            g_output_stream_write_all_async(stdin_, input.data(), input.size(), kChildPriority, nullptr,
                                            &ChildIo::on_written, this);
        }
        for (int i = 0; i < 2; ++i) {
            if (streams_[i].fd < 0) {
                streams_[i].ended = true;  // the null device
                continue;
            }
            ++pending_;
            watch(i);
        }
        g_child_watch_add_full(kChildPriority, pid_, &ChildIo::on_exit, this, nullptr);
        if (spec_.deadline_ms)
            deadline_ = g_timeout_add_full(kChildPriority, spec_.deadline_ms, &ChildIo::on_deadline, this, nullptr);
    }

    // A source on the pipe itself: each turn reads one chunk into a buffer
    // shared by every child (all of them are read on this one thread, and a
    // chunk is handed out whole before the next read).
    void watch(int i) {
        g_unix_set_fd_nonblocking(streams_[i].fd, TRUE, nullptr);
        GSource* s = g_unix_fd_source_new(streams_[i].fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_priority(s, kChildPriority);
        // GLib takes a source that may not recurse out of the poll set for its
        // dispatch and puts it back after, and each of the two wakes the loop:
        // an extra turn and three system calls per chunk. readable() guards
        // against being entered again itself.
        g_source_set_can_recurse(s, TRUE);
        g_source_set_callback(s, G_SOURCE_FUNC(i == 0 ? &ChildIo::on_out : &ChildIo::on_err), this, nullptr);
        g_source_attach(s, g_main_context_default());
        g_source_unref(s);
        streams_[i].source = s;
    }

    static gboolean on_out(gint, GIOCondition, gpointer self) { return static_cast<ChildIo*>(self)->readable(0); }
    static gboolean on_err(gint, GIOCondition, gpointer self) { return static_cast<ChildIo*>(self)->readable(1); }

    gboolean readable(int i) {
        static ReadBuffer buffer;
        // A line sink that iterates the main loop would reach here again
        // while the buffer is being handed out: the pipe waits for the outer
        // call to return.
        if (handing_out_) return G_SOURCE_CONTINUE;
        Pipe& p = streams_[i];
        ssize_t n = read(p.fd, buffer.data(), ReadBuffer::kSize);
        if (n > 0) {
            const bool after_exit = p.left >= 0;
            handing_out_ = &p;
            take(i, buffer, gsize(n));
            handing_out_ = nullptr;
            if (after_exit) p.left = std::max(0, p.left - int(n));
            if (p.left != 0) return G_SOURCE_CONTINUE;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return G_SOURCE_CONTINUE;
        }
        // End of stream, a read error, or all the child wrote before its
        // exit: this reader is finished.
        close_pipe(i);  // may delete this
        return G_SOURCE_REMOVE;
    }

    void close_pipe(int i) {
        Pipe& p = streams_[i];
        close(p.fd);
        p.fd = -1;
        p.source = nullptr;
        end_stream(i);  // may delete this
    }

    // A child with a deadline is done at its exit: what it wrote and we have
    // not read is what the pipe holds now, and once that is read the pipe is
    // finished; a child of its own that keeps it open is not waited for.
    void end_at_exit(int i) {
        Pipe& p = streams_[i];
        if (p.ended) return;
        int held = 0;
        p.left = ioctl(p.fd, FIONREAD, &held) == 0 ? std::max(0, held) : 0;
        // A read of this pipe being handed out finishes it when it returns.
        if (p.left > 0 || handing_out_ == &p) return;
        g_source_destroy(p.source);
        close_pipe(i);
    }

    void take(int i, const ReadBuffer& read, gsize n) {
        if (!consumer_) return;
        if (consumer_->lines)
            splitters_[i].take(read, n);
        else
            (i == 0 ? *consumer_->out : *consumer_->err).append(read.data(), n);
    }

    void end_stream(int i) {
        Pipe& p = streams_[i];
        p.ended = true;
        splitters_[i].finish();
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
        // Not when it ended on its own before the kill could land.
        io->status_.timed_out = io->killed_ && io->status_.signal == SIGKILL;
        if (io->deadline_) g_source_remove(std::exchange(io->deadline_, 0));
        io->exited_ = true;
        g_spawn_close_pid(io->pid_);
        io->turn_over();
        if (io->spec_.deadline_ms)
            for (int i = 0; i < 2; ++i) io->end_at_exit(i);
        io->finish_one();
    }

    static gboolean on_deadline(gpointer self) {
        auto* io = static_cast<ChildIo*>(self);
        io->deadline_ = 0;
        io->killed_ = true;
        // Its whole process group: it leads a session of its own, and what
        // it started is in it unless it made a session of its own too.
        killpg(io->pid_, SIGKILL);
        return G_SOURCE_REMOVE;
    }

    void finish_one() {
        // The consumer is woken once the readers and the wait are done; stdin
        // may still be closing, which it does not need to see.
        if (--pending_ == 0) {
            wake();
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

    // The pipe whose read is being handed out, if any (one buffer serves all).
    static inline const Pipe* handing_out_ = nullptr;

    ChildSpec spec_;
    Consumer* consumer_;
    GPid pid_ = 0;
    GOutputStream* stdin_ = nullptr;
    Pipe streams_[2];
    LineSplitter splitters_[2];
    ChildExit status_;
    bool exited_ = false;
    guint deadline_ = 0;
    bool killed_ = false;  // at the deadline
    int pending_ = 0;
    unsigned long long order_ = 0;  // a background child's place in the queue; 0 once its turn is over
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
        internal::RootState* root = h.promise().root;
        io_->begin(root && root->background ? root->background_order : 0);
    }
    void await_resume() {}

private:
    ChildIo* io_;
    ChildIo::Consumer* c_;
    internal::Waiter waiter_;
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

Task<ChildExit> stream_lines(ChildSpec spec, LineConsumer& consumer) {
    ChildExit exit;
    ChildIo::Consumer c;
    c.lines = true;
    c.sink = &consumer;
    c.exit = &exit;
    auto* io = new ChildIo(std::move(spec), &c);
    co_await ChildAwaiter(io, &c);
    co_return exit;
}

namespace {

// Each line of a run as a Line of its own.
class EachLine final : public LineConsumer {
public:
    explicit EachLine(LineSink sink) : sink_(std::move(sink)) {}
    void line(const Line& line) override { sink_(line); }
    void lines(const Lines& lines) override {
        Line one;
        one.stream = lines.stream;
        for (std::string_view text : lines.texts) {
            one.text = text;
            one.bytes = text.size();
            sink_(one);
        }
    }

private:
    LineSink sink_;
};

}  // namespace

Task<ChildExit> stream_lines(ChildSpec spec, LineSink sink) {
    EachLine each(std::move(sink));
    co_return co_await stream_lines(std::move(spec), each);
}

}  // namespace runtime
