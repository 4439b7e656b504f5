// The render scheduler: dirty hosts are rendered at idle, parents first, in
// one pass that also sends the patches and runs the effects they queued.
#include <algorithm>

#include "ui/internal.hpp"

namespace ui::internal {

void Renderer::schedule() {
    if (idle_ || in_pass_) return;
    idle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, &Renderer::on_idle, this, nullptr);
}

gboolean Renderer::on_idle(gpointer self) {
    auto* r = static_cast<Renderer*>(self);
    r->idle_ = 0;
    r->flush();
    return G_SOURCE_REMOVE;
}

void Renderer::flush() {
    if (in_pass_) return;
    if (idle_) {
        g_source_remove(idle_);
        idle_ = 0;
    }
    in_pass_ = true;
    // Effects may write signals; a few rounds settle them, a runaway loop is cut.
    for (int round = 0; round < 50; ++round) {
        // A render that writes what it reads would never settle: cut it off here
        // and let the next idle pass go on, so the loop keeps running.
        Dirty d;
        for (int budget = 100000; budget > 0 && next_dirty(d); --budget) {
            if (!gone_.empty() && gone_.erase(d.seq)) continue;
            Host* h = d.host;
            h->queued = false;
            if (!h->dirty) continue;  // its parent rendered it meanwhile
            dom_before_.clear();
            collect_dom(h->node, dom_before_);
            // The DOM parent's child list can only have changed when this
            // host's own top-level nodes did; re-collecting every sibling for
            // each dirty row would make a flush quadratic.
            if (render_host(h)) continue;
            dom_after_.clear();
            collect_dom(h->node, dom_after_);
            if (dom_after_ != dom_before_) fix_dom_children(dom_parent(h->node));
        }
        if (!recheck_.empty()) {
            // A checkbox the page flipped gets the model's value back.
            for (int id : recheck_)
                if (VNode* n = find(id); n && n->checked) ops_.op("k", id, *n->checked);
            recheck_.clear();
        }
        if (!ops_.empty() && sink_) sink_(ops_.take());
        ops_.clear();
        if (effect_queue_.empty()) break;
        run_effects();
    }
    in_pass_ = false;
    if (!dirty_.empty() || batch_pos_ < batch_.size() || !late_.empty() || !effect_queue_.empty()) schedule();
}

bool Renderer::next_dirty(Dirty& out) {
    if (batch_pos_ == batch_.size()) {
        batch_.clear();
        batch_pos_ = 0;
        batch_.swap(dirty_);
        batch_.insert(batch_.end(), late_.begin(), late_.end());
        late_.clear();
        if (batch_.empty()) return false;
        auto before = [](const Dirty& a, const Dirty& b) { return DirtyAfter{}(b, a); };
        if (!std::is_sorted(batch_.begin(), batch_.end(), before)) std::sort(batch_.begin(), batch_.end(), before);
    }
    if (!late_.empty() && DirtyAfter{}(batch_[batch_pos_], late_.front())) {
        std::pop_heap(late_.begin(), late_.end(), DirtyAfter{});
        out = late_.back();
        late_.pop_back();
    } else {
        out = batch_[batch_pos_++];
    }
    return true;
}

void Renderer::mark_dirty(Host* h) {
    h->dirty = true;
    if (!h->queued) {
        h->queued = true;
        h->queue_seq = dirty_seq_++;
        Dirty d{h->depth, h->queue_seq, h};
        if (batch_pos_ < batch_.size()) {
            late_.push_back(d);
            std::push_heap(late_.begin(), late_.end(), DirtyAfter{});
        } else {
            dirty_.push_back(d);
        }
    }
    schedule();
}

// A gone host's queue entry is dropped when it comes up.
void Renderer::forget_host(Host* h) {
    if (h->queued) gone_.insert(h->queue_seq);
}

}  // namespace ui::internal
