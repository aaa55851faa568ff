// A compact index from external node ids to nodes for the importers, whose lookups can be
// batched and prefetched.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "base/result.h"
#include "model/graph.h"

namespace mirelo {

// The node of each external id, for finding nodes met again and edge endpoints. A slot of the
// open-addressing table holds a hash tag, the node and either the id itself (up to 7 bytes, the
// common short ids) or where it starts in one block of longer ids, each behind its length. Edges
// name their endpoints in random order and the table outgrows the cache, so a batch of lookups
// prefetches its slots, then the long ids, before any is probed. Nodes are inserted in id order;
// with insert_or_assign a later node of an id replaces the earlier one.
class NodeIdIndex {
  public:
    static constexpr NodeId kNone = UINT32_MAX;

    // What a lookup needs of an id, computed once: its hash and, for a short id, the slot word
    // that holds it (0 for a long id, which no slot word equals).
    struct Key {
        uint64_t hash = 0;
        uint64_t word = 0;
    };

    NodeIdIndex() : slots_(16) {}

    // A short id is hashed as its slot word: one word fold instead of a pass over its bytes.
    Key key(std::string_view id) const {
        if (!inline_id(id))
            return {hash_(id), 0};
        const uint64_t word = inline_word(id);
        return {short_hash(word), word};
    }
    // Whether the id is kept in its slot (no text to prefetch).
    static bool inline_id(std::string_view id) { return id.size() <= kInline; }
    // First step of a batched lookup: the slot a probe starts at.
    void prefetch_slot(const Key& key) const {
        __builtin_prefetch(&slots_[key.hash & (slots_.size() - 1)]);
    }
    // Second step, for a long id: its text in the block.
    void prefetch_text(std::string_view id, const Key& key) const {
        if (inline_id(id))
            return;
        const size_t mask = slots_.size() - 1;
        const auto tag = static_cast<uint32_t>(key.hash >> 32);
        for (size_t i = key.hash & mask; slots_[i].node_plus_one != 0; i = (i + 1) & mask) {
            if (slots_[i].tag == tag && is_long(slots_[i].word)) {
                __builtin_prefetch(long_ids_.data() + (slots_[i].word & kStartMask));
                return;
            }
        }
    }

    // The node of the id, or kNone. requires: key is key(id)
    NodeId find(std::string_view id, const Key& key) const {
        const size_t at = slot_of(id, key);
        return at == kNoSlot ? kNone : slots_[at].node_plus_one - 1;
    }

    // Room for `count` nodes in all.
    void reserve(size_t count) {
        if (2 * count > slots_.size())
            rehash(std::bit_ceil(2 * count));
    }

    // requires: id is not in the index, key is key(id), node is the number of nodes so far
    void insert(std::string_view id, const Key& key, NodeId node) {
        if (node != nodes_)
            throw InternalFault("NodeIdIndex: nodes inserted out of order");
        if (2 * (entries_ + 1) > slots_.size())
            rehash(2 * slots_.size());
        uint64_t word = key.word;
        if (word == 0) {
            word = kLong | long_ids_.size();
            const uint64_t length = id.size();
            long_ids_.append(reinterpret_cast<const char*>(&length), sizeof length);
            long_ids_.append(id);
        }
        place(Slot{static_cast<uint32_t>(key.hash >> 32), node + 1, word}, key.hash);
        ++entries_;
        ++nodes_;
    }

    // A later node of an id replaces the earlier one in the index.
    // requires: key is key(id), node is the number of nodes so far
    void insert_or_assign(std::string_view id, const Key& key, NodeId node) {
        const size_t at = slot_of(id, key);
        if (at == kNoSlot)
            return insert(id, key, node);
        if (node != nodes_)
            throw InternalFault("NodeIdIndex: nodes inserted out of order");
        slots_[at].node_plus_one = node + 1;
        ++nodes_;
    }

  private:
    static constexpr size_t kInline = 7;
    static constexpr unsigned kSlotsPerPageBits = 8;         // 256 slots of 16 bytes
    static constexpr uint64_t kLong = uint64_t{0xFF} << 56;  // top byte of a long id's word
    static constexpr uint64_t kStartMask = (uint64_t{1} << 56) - 1;
    static constexpr uint64_t kFoldMul = 0x9E3779B97F4A7C15ULL;

    struct Slot {
        uint32_t tag = 0;
        uint32_t node_plus_one = 0;  // 0 for an empty slot
        // A short id: its bytes from the lowest, its length in the top byte. A long one: kLong
        // and the offset of its length in long_ids_.
        uint64_t word = 0;
    };

    static uint64_t fold(uint64_t x) {
        const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0xA0761D6478BD642FULL;
        return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
    }
    // requires: id.size() <= kInline
    static uint64_t inline_word(std::string_view id) {
        const size_t n = id.size();
        const auto* p = reinterpret_cast<const unsigned char*>(id.data());
        uint64_t bytes = 0;
        if (n >= 4) {
            // Two overlapping 4-byte loads cover 4 to 7 bytes.
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            bytes = lo | (uint64_t{hi} << (8 * (n - 4)));
        } else {
            for (size_t k = 0; k < n; ++k)
                bytes |= uint64_t{p[k]} << (8 * k);
        }
        return bytes | (uint64_t{n} << 56);
    }
    static bool is_long(uint64_t word) { return (word & kLong) == kLong; }
    std::string_view long_id_at(uint64_t start) const {
        uint64_t length;
        std::memcpy(&length, long_ids_.data() + start, sizeof length);
        return std::string_view(long_ids_).substr(start + sizeof length, length);
    }
    static constexpr size_t kNoSlot = SIZE_MAX;
    // The slot holding the id, or kNoSlot. requires: key is key(id)
    size_t slot_of(std::string_view id, const Key& key) const {
        const size_t mask = slots_.size() - 1;
        const auto tag = static_cast<uint32_t>(key.hash >> 32);
        for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.node_plus_one == 0)
                return kNoSlot;
            if (key.word != 0) {
                if (slot.word == key.word)
                    return i;
            } else if (slot.tag == tag && is_long(slot.word) &&
                       long_id_at(slot.word & kStartMask) == id) {
                return i;
            }
        }
    }
    void place(const Slot& slot, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i].node_plus_one != 0)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }
    uint64_t short_hash(uint64_t word) const { return fold(fold(word ^ hash_.seed) ^ kFoldMul); }
    // Slots keep only a tag of the hash, so the ids are hashed again. Taken in slot order, the
    // entries land in the larger table nearly in order too, instead of at random.
    void rehash(size_t size) {
        std::vector<Slot> old;
        // Probed at random: in huge pages a lookup does not also miss the page table.
        reserve_huge(old, size);
        old.resize(size);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.node_plus_one != 0) {
                place(slot, is_long(slot.word) ? hash_(long_id_at(slot.word & kStartMask))
                                               : short_hash(slot.word));
            }
        }
    }

    ExternalIdHash hash_;      // long ids; its seed also keys the short ones
    std::vector<Slot> slots_;  // a power of two, at most half full
    size_t entries_ = 0;       // distinct ids
    size_t nodes_ = 0;         // nodes inserted, replaced ones too
    std::string long_ids_;     // ids over 7 bytes, each as its u64 length and its bytes
};

}  // namespace mirelo
