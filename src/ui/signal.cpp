#include "ui/signal.hpp"

#include <algorithm>
#include <atomic>

#include "ui/internal.hpp"

namespace ui::internal {

namespace {
thread_local Observer* g_observer = nullptr;
std::atomic<std::uint64_t> g_versions{0};
}  // namespace

Observer* current_observer() { return g_observer; }

Tracking::Tracking(Observer* o) : prev_(g_observer) {
    ++o->epoch;
    o->deps.clear();
    g_observer = o;
}
Tracking::~Tracking() { g_observer = prev_; }

Untracked::Untracked() : prev_(g_observer) { g_observer = nullptr; }
Untracked::~Untracked() { g_observer = prev_; }

CellBase::CellBase() : version(g_versions.fetch_add(1, std::memory_order_relaxed) + 1) {
    if (Host* h = constructing_host()) owner = h->alive;
}

void CellBase::track() {
    Observer* o = g_observer;
    if (!o) return;
    for (const CellBase* d : o->deps)
        if (d == this) return;
    o->deps.push_back(this);
    if (subs.size() >= compact_at) {
        // Drop subscribers that are gone or have re-run without reading this cell.
        std::erase_if(subs, [](const Sub& s) {
            auto p = s.obs.lock();
            return !p || p->dead || p->epoch != s.epoch;
        });
        compact_at = std::max<std::size_t>(32, subs.size() * 2);
    }
    subs.push_back(Sub{o->weak_from_this(), o->epoch});
}

void CellBase::changed() {
    version = g_versions.fetch_add(1, std::memory_order_relaxed) + 1;
    if (subs.empty()) return;
    // One-shot: every notified observer runs again and subscribes anew.
    std::vector<Sub> list;
    list.swap(subs);
    for (auto& s : list) {
        auto p = s.obs.lock();
        if (!p || p->dead || p->epoch != s.epoch) continue;
        if (p->on_change) p->on_change();
    }
    // Keep the storage for the subscribers that read this cell again.
    if (subs.empty()) {
        list.clear();
        subs.swap(list);
    }
}

}  // namespace ui::internal
