// The best-k buffers of NEAREST. NearestState keeps the k best candidates of one ranking with
// their rows (one candidate per row in Rows mode, per node with all its rows in DistinctVar
// mode) and gives them back in ascending distance; TopK keeps only distances, for the join's
// stop threshold. Distances compare in the IEEE total order; an equal distance never displaces
// an earlier entry. Rows are moved in and out, never copied. Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "model/element_binding.h"
#include "syntax/query.h"
#include "vector/distance.h"

namespace mirelo {

namespace best_k_detail {
// Worst on top: the largest distance, then the latest admitted.
inline bool worse_first(uint32_t key_a, uint64_t seq_a, uint32_t key_b, uint64_t seq_b) {
    return key_a != key_b ? key_a < key_b : seq_a < seq_b;
}
}  // namespace best_k_detail

// Row is the binding row type of the engine; the buffer only moves rows.
template <class Row>
class NearestState {
  public:
    NearestState(uint32_t k, NearestMode mode) : k_(k), mode_(mode) {}

    // Rows mode: one row is one candidate.
    void offer_row(float distance, Row row) {
        if (k_ == 0)
            return;
        ++seq_;
        RowEntry e{std::move(row), seq_, total_order_key(distance)};
        if (rows_heap_.size() < k_) {
            push(rows_heap_, std::move(e));
            return;
        }
        if (e.key >= rows_heap_.front().key)
            return;
        pop(rows_heap_);
        ++evicted_;
        push(rows_heap_, std::move(e));
    }

    // DistinctVar mode: a node with all the rows that bind it; its first offer counts.
    void offer_node(NodeId node, float distance, std::vector<Row> rows) {
        if (k_ == 0 || rows.empty() || node_rows_.contains(node))
            return;
        ++seq_;
        const uint32_t key = total_order_key(distance);
        if (nodes_heap_.size() >= k_) {
            if (key >= nodes_heap_.front().key)
                return;
            node_rows_.erase(nodes_heap_.front().node);
            pop(nodes_heap_);
            ++evicted_;
        }
        buffered_ += rows.size();
        node_rows_.emplace(node, std::move(rows));
        push(nodes_heap_, NodeEntry{seq_, key, node});
    }

    // The kept candidates in ascending (distance, admission) order; a node's rows in the order
    // they were offered.
    std::vector<std::pair<float, Row>> into_ranked() && {
        std::vector<std::pair<float, Row>> out;
        const auto ascending = [](const auto& a, const auto& b) {
            return best_k_detail::worse_first(a.key, a.seq, b.key, b.seq);
        };
        if (mode_ == NearestMode::Rows) {
            std::sort(rows_heap_.begin(), rows_heap_.end(), ascending);
            out.reserve(rows_heap_.size());
            for (RowEntry& e : rows_heap_)
                out.emplace_back(from_total_order_key(e.key), std::move(e.row));
        } else {
            std::sort(nodes_heap_.begin(), nodes_heap_.end(), ascending);
            out.reserve(buffered_);
            for (const NodeEntry& e : nodes_heap_) {
                for (Row& row : node_rows_.find(e.node)->second)
                    out.emplace_back(from_total_order_key(e.key), std::move(row));
            }
        }
        rows_heap_.clear();
        nodes_heap_.clear();
        node_rows_.clear();
        return out;
    }

    uint32_t k() const { return k_; }
    NearestMode mode() const { return mode_; }
    uint64_t evicted() const { return evicted_; }
    uint64_t buffered() const { return buffered_; }
    // Entries kept by the mode's buffer: rows in Rows mode, nodes in DistinctVar mode.
    size_t len() const {
        return mode_ == NearestMode::Rows ? rows_heap_.size() : nodes_heap_.size();
    }
    // The worst kept distance, none while empty.
    std::optional<float> top_distance() const {
        if (mode_ == NearestMode::Rows)
            return rows_heap_.empty() ? std::nullopt
                                      : std::optional(from_total_order_key(rows_heap_.front().key));
        return nodes_heap_.empty() ? std::nullopt
                                   : std::optional(from_total_order_key(nodes_heap_.front().key));
    }
    // The distance a kept node was admitted with.
    std::optional<float> node_distance(NodeId node) const {
        for (const NodeEntry& e : nodes_heap_)
            if (e.node == node)
                return from_total_order_key(e.key);
        return std::nullopt;
    }

  private:
    struct RowEntry {
        Row row;
        uint64_t seq;
        uint32_t key;
    };
    struct NodeEntry {
        uint64_t seq;
        uint32_t key;
        NodeId node;
    };
    template <class E>
    static void push(std::vector<E>& heap, E e) {
        heap.push_back(std::move(e));
        std::push_heap(heap.begin(), heap.end(), [](const E& a, const E& b) {
            return best_k_detail::worse_first(a.key, a.seq, b.key, b.seq);
        });
    }
    template <class E>
    static void pop(std::vector<E>& heap) {
        std::pop_heap(heap.begin(), heap.end(), [](const E& a, const E& b) {
            return best_k_detail::worse_first(a.key, a.seq, b.key, b.seq);
        });
        heap.pop_back();
    }

    std::vector<RowEntry> rows_heap_;
    std::vector<NodeEntry> nodes_heap_;
    boost::unordered_flat_map<NodeId, std::vector<Row>> node_rows_;
    uint32_t k_;
    uint64_t seq_ = 0;
    uint64_t evicted_ = 0;
    uint64_t buffered_ = 0;
    NearestMode mode_;
};

// The k best distances seen, for a stop threshold; the heap keeps no node ids.
class TopK {
  public:
    TopK(uint32_t k, bool allow_repeats) : k_(k), allow_repeats_(allow_repeats) {}

    void offer(NodeId node, float distance);
    // Forgets everything offered (the join does so when its anchor value changes).
    void clear() {
        heap_.clear();
        seen_.clear();
    }

    uint32_t k() const { return k_; }
    size_t len() const { return heap_.size(); }
    // The worst kept distance, none while empty.
    std::optional<float> top_distance() const {
        if (heap_.empty())
            return std::nullopt;
        return from_total_order_key(heap_.front().key);
    }

  private:
    struct Entry {
        uint64_t seq;
        uint32_t key;
    };
    std::vector<Entry> heap_;
    boost::unordered_flat_map<NodeId, float> seen_;
    uint32_t k_;
    uint64_t seq_ = 0;
    bool allow_repeats_;
};

}  // namespace mirelo
