/*
 * Connects the awaitables to GLib. Blocking jobs go to one shared thread pool with no thread
 * limit, and results come back as idle sources on the default main context. While the environment
 * is held, pool jobs and other deferred work are queued, and release_environment runs them in
 * arrival order. Jobs travel as heap-allocated std::function objects, deleted by whoever runs
 * them.
 */
#include "runtime/async.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace runtime::internal {

namespace {

void pool_run(gpointer data, gpointer) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
    // The pool owns each pushed job pointer.
    delete job;
}

GThreadPool* pool() {
    static GThreadPool* p = [] {
        // Unlimited threads: a 300 s model request must never hold up the theme poll.
        return g_thread_pool_new(pool_run, nullptr, -1, FALSE, nullptr);
    }();
    return p;
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so each posted function is freed exactly once.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::atomic<bool> g_held{false};
std::mutex g_held_mutex;
std::vector<std::function<void()>> g_held_jobs;

// True when the job was kept for the release.
bool keep_if_held(std::function<void()>& job) {
    if (!g_held.load()) return false;
    std::lock_guard lock(g_held_mutex);
    // The unlocked check keeps the usual not-held path free of the mutex. The check under the lock
    // catches a release in between, so no job is queued after release_environment has taken the
    // list.
    if (!g_held.load()) return false;
    g_held_jobs.push_back(std::move(job));
    return true;
}

}  // namespace

void submit_to_pool(std::function<void()> job) {
    after_environment([job = std::move(job)] { g_thread_pool_push(pool(), new std::function<void()>(job), nullptr); });
}

void after_environment(std::function<void()> job) {
    if (!keep_if_held(job)) job();
}

void post_to_main(std::function<void()> fn, int priority) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, priority);
    g_source_set_callback(src, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

}  // namespace runtime::internal

namespace runtime {

void release_free_memory_when_idle() {
    // While one trim is pending, further calls return at once; the flag clears when the trim runs.
    static bool due = false;
    if (due) return;
    due = true;
    internal::post_to_main(
        [] {
            due = false;
            malloc_trim(0);
        },
        G_PRIORITY_LOW);
}

void hold_environment() { internal::g_held.store(true); }

void release_environment() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(internal::g_held_mutex);
        internal::g_held.store(false);
        // Clearing the flag and taking the list under keep_if_held's lock, then running outside
        // it, lets a job submit more work without deadlock.
        jobs.swap(internal::g_held_jobs);
    }
    for (auto& job : jobs) job();
}

bool environment_held() { return internal::g_held.load(); }

}  // namespace runtime
