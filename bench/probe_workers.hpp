#pragma once
// Probes a list of repositories as the workspace's refresh does: through
// services::probe::refresh_workers() workers that take them in order, on the
// main loop, until every result is in.
#include <glib.h>

#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "services/clients/probe.hpp"

namespace bench {

inline runtime::Task<void> probe_worker(const std::vector<std::string>* repos,
                                        std::vector<services::probe::RepoStatus>* out, std::size_t* next, int* left) {
    while (*next < repos->size()) {
        const std::size_t i = (*next)++;
        (*out)[i] = co_await services::probe::probe((*repos)[i]);
        --*left;
    }
}

inline void probe_all(const std::vector<std::string>& repos, std::vector<services::probe::RepoStatus>& results) {
    results.assign(repos.size(), {});
    int left = int(repos.size());
    std::size_t next = 0;
    runtime::TaskScope scope;
    const std::size_t workers = std::min(repos.size(), services::probe::refresh_workers());
    for (std::size_t i = 0; i < workers; ++i) scope.spawn(probe_worker(&repos, &results, &next, &left));
    while (left > 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace bench
