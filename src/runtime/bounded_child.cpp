/*
 * Runs a child with its stdout on a nonblocking pipe and watches it on a main context through
 * three sources: pipe input, child exit and a timeout. One heap Bounded record is shared by all
 * three callbacks. Whichever of exit or deadline fires first calls finish. finish destroys the
 * remaining sources, kills and reaps a child that has not exited, drains the pipe, deletes the
 * record and only then invokes done. run_bounded drives the same sources on a private context,
 * iterating it until done has stored a result.
 */
#include "runtime/bounded_child.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace runtime {

namespace {

// Owns itself from the start until `done` has been called.
struct Bounded {
    GPid pid = 0;
    int fd = -1;
    // True until the pipe reports end of file or an error.
    bool open = false;
    // Set only by on_exit; finish uses it to tell an exit from the deadline.
    bool exited = false;
    int status = 0;
    std::string out;
    std::function<void(BoundedRun)> done;
    GSource* output = nullptr;
    GSource* child = nullptr;
    GSource* deadline = nullptr;
};

// Reads what is in the pipe now; false at end of file.
bool read_available(int fd, std::string& out) {
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
        out.append(buf, std::size_t(got));
        return true;
    }
    // EINTR and EAGAIN mean nothing to read now, so the pipe stays open; zero (end of file) or any
    // other error closes it.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// Destroys the source and drops the reference returned by attach; nulling it makes a second call
// do nothing.
void drop(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

void finish(Bounded* b) {
    drop(b->output);
    drop(b->child);
    drop(b->deadline);
    BoundedRun r;
    r.exit.started = true;
    if (!b->exited) {
        // A negative pid signals the process group the child leads, then the child itself; waitpid
        // then reaps it, retrying only on EINTR.
        kill(-b->pid, SIGKILL);
        kill(b->pid, SIGKILL);
        while (waitpid(b->pid, &b->status, 0) < 0 && errno == EINTR) {}
        r.timed_out = true;
        r.exit.signal = SIGKILL;
    } else {
        // Gone; a background child of its own may still hold the pipe, so
        // take what is there and stop.
        while (b->open) {
            std::size_t before = b->out.size();
            b->open = read_available(b->fd, b->out);
            // An open read that added nothing was EAGAIN: stop instead of waiting for a descendant
            // still holding the pipe.
            if (b->open && b->out.size() == before) break;
        }
        if (WIFEXITED(b->status)) {
            r.exit.exit_code = WEXITSTATUS(b->status);
            r.exit.success = r.exit.exit_code == 0;
        } else if (WIFSIGNALED(b->status)) {
            r.exit.signal = WTERMSIG(b->status);
        }
    }
    close(b->fd);
    r.out = std::move(b->out);
    // done is moved out first so it can run after the record is deleted; no field of b is read
    // after the delete.
    auto done = std::move(b->done);
    delete b;
    done(std::move(r));
}

gboolean on_output(gint, GIOCondition, gpointer data) {
    auto* b = static_cast<Bounded*>(data);
    for (;;) {
        std::size_t before = b->out.size();
        b->open = read_available(b->fd, b->out);
        if (!b->open || b->out.size() == before) break;
    }
    if (b->open) return G_SOURCE_CONTINUE;
    // Returning REMOVE destroys the source; releasing the attach reference and nulling it here
    // makes finish's drop skip it.
    g_source_unref(b->output);
    b->output = nullptr;
    return G_SOURCE_REMOVE;
}

void on_exit(GPid, gint status, gpointer data) {
    auto* b = static_cast<Bounded*>(data);
    b->exited = true;
    b->status = status;
    finish(b);
}

gboolean on_deadline(gpointer data) {
    finish(static_cast<Bounded*>(data));
    return G_SOURCE_REMOVE;
}

GSource* attach(GSource* source, GMainContext* context, GSourceFunc fn, gpointer data) {
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context);
    return source;
}

}  // namespace

void start_bounded(const BoundedSpec& spec, std::function<void(BoundedRun)> done) {
    BoundedRun failed;
    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of other children; in this child dup2 makes the write end
    // stdout.
    if (spec.argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        failed.exit.start_error = spec.argv.empty() ? "no program" : g_strerror(errno);
        done(std::move(failed));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = spawn_child(pid, argv[0], &actions, argv.data(), environ, spec.priority);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close, or the pipe could never reach end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        failed.exit.start_error = g_strerror(rc);
        done(std::move(failed));
        return;
    }
    auto* b = new Bounded;
    b->pid = pid;
    b->fd = out[0];
    b->open = true;
    b->done = std::move(done);
    g_unix_set_fd_nonblocking(b->fd, TRUE, nullptr);
    // The thread-default context is what lets run_bounded move these sources onto its own private
    // context.
    GMainContext* context = g_main_context_ref_thread_default();
    b->output = attach(g_unix_fd_source_new(b->fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)), context,
                       G_SOURCE_FUNC(on_output), b);
    b->child = attach(g_child_watch_source_new(pid), context,
                      G_SOURCE_FUNC(on_exit), b);
    // A timeout_ms of 0 makes the deadline due at once.
    b->deadline = attach(g_timeout_source_new(spec.timeout_ms), context, on_deadline, b);
    g_main_context_unref(context);
}

BoundedRun run_bounded(const BoundedSpec& spec) {
    // The same machine on a context of its own, so nothing else is
    // dispatched while the caller waits.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<BoundedRun> result;
    // When the child cannot start, done runs inside start_bounded and the loop below never
    // iterates.
    start_bounded(spec, [&](BoundedRun r) { result = std::move(r); });
    while (!result) g_main_context_iteration(context, TRUE);
    // Pops before the unref so the caller's thread-default context is restored.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(*result);
}

}  // namespace runtime
