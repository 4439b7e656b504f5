#include "runtime/async.hpp"

#include <mutex>

namespace runtime::detail {

namespace {

void pool_run(gpointer data, gpointer) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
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

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void submit_to_pool(std::function<void()> job) {
    g_thread_pool_push(pool(), new std::function<void()>(std::move(job)), nullptr);
}

void post_to_main(std::function<void()> fn, int priority) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, priority);
    g_source_set_callback(src, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

}  // namespace runtime::detail
