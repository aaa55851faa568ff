/*
 * Maintains a bounded heap of distance keys whose front is the worst one kept, so a new distance
 * is tested against the front and replaces it when smaller.
 */
#include "runtime/vsearch/best_k.h"

namespace mirelo {

namespace {
bool worse_first(const auto& a, const auto& b) {
    return best_k_detail::worse_first(a.key, a.seq, b.key, b.seq);
}
}  // namespace

void TopK::offer(NodeId node, float distance) {
    if (k_ == 0)
        return;
    if (!allow_repeats_) {
        // Recorded before the admission test: a node rejected once stays ignored.
        if (!seen_.emplace(node, distance).second)
            return;
    }
    ++seq_;
    const uint32_t key = total_order_key(distance);
    if (heap_.size() >= k_) {
        // With k = 2 and 0.1 and 0.3 kept, another 0.3 is dropped, while 0.2 evicts 0.3.
        if (key >= heap_.front().key)
            return;
        std::pop_heap(heap_.begin(), heap_.end(),
                      [](const Entry& a, const Entry& b) { return worse_first(a, b); });
        heap_.pop_back();
    }
    heap_.push_back(Entry{seq_, key});
    std::push_heap(heap_.begin(), heap_.end(),
                   [](const Entry& a, const Entry& b) { return worse_first(a, b); });
}

}  // namespace mirelo
