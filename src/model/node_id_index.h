// A compact index from external node ids to nodes for the importers, whose lookups can be
// batched and prefetched.
#pragma once

#include <algorithm>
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
// Ids are often one text followed by the node's number counted from some first value ("n0",
// "n1", ... or "1", "2", ...): while every node's id is that, the table stays empty and a lookup
// reads the number off the id. The first node that breaks the rule fills the table with the ids
// so far, and from then on it is used.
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
    // First step of a batched lookup: the slot a probe starts at (while the ids are numbered, one
    // of the few slots of the empty table: a conditional prefetch here was compiled away).
    void prefetch_slot(const Key& key) const {
        __builtin_prefetch(&slots_[key.hash & (slots_.size() - 1)]);
    }
    // Second step, for a long id: its text in the block.
    void prefetch_text(std::string_view id, const Key& key) const {
        if (numbered_ || inline_id(id))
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

    // The node of the id, or kNone. requires: key is key(id); the id's text may be left empty
    // for an id of up to 7 bytes
    NodeId find(std::string_view id, const Key& key) const {
        if (numbered_)
            return numbered_node(id, key);
        const size_t at = slot_of(id, key);
        return at == kNoSlot ? kNone : slots_[at].node_plus_one - 1;
    }

    // Room for `count` nodes in all.
    void reserve(size_t count) {
        reserved_ = std::max(reserved_, count);
        if (!numbered_ && 2 * count > slots_.size())
            rehash(std::bit_ceil(2 * count));
    }

    // requires: id is not in the index, key is key(id), node is the number of nodes so far
    void insert(std::string_view id, const Key& key, NodeId node) {
        if (node != nodes_)
            throw InternalFault("NodeIdIndex: nodes inserted out of order");
        if (numbered_) {
            if (continues_numbering(id)) {
                ++entries_;
                ++nodes_;
                return;
            }
            fill_table();
        }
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
        if (numbered_) {
            if (node == nodes_ && continues_numbering(id)) {
                ++entries_;
                ++nodes_;
                return;
            }
            fill_table();  // an id met again, or one off the numbering
        }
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
    // The text of a short id from its slot word.
    struct WordText {
        char bytes[8];
        size_t size;
        std::string_view view() const { return std::string_view(bytes, size); }
    };
    static WordText word_text(uint64_t word) {
        WordText t;
        std::memcpy(t.bytes, &word, 8);
        t.size = static_cast<size_t>(word >> 56);
        return t;
    }

    // The numbering: node i's id is prefix_ followed by the decimal first_ + i, written without
    // leading zeros; next_ is the id the next node needs to keep it.
    static constexpr size_t kMaxNumberDigits = 18;
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool continues_numbering(std::string_view id) {
        if (nodes_ == 0)
            return start_numbering(id);
        if (id != next_)
            return false;
        // next_ becomes the following number: trailing nines roll over, one more digit at 9...9.
        size_t i = next_.size();
        while (i > prefix_.size() && next_[i - 1] == '9')
            next_[--i] = '0';
        if (i == prefix_.size()) {
            if (next_.size() - prefix_.size() >= kMaxNumberDigits)
                return false;  // more digits than a number is read with: the table takes over
            next_.insert(next_.begin() + static_cast<std::ptrdiff_t>(i), '1');
        } else {
            ++next_[i - 1];
        }
        return true;
    }
    // The first id: its trailing digits (less leading zeros) are the first number.
    bool start_numbering(std::string_view id) {
        size_t digits = 0;
        while (digits < id.size() && is_digit(id[id.size() - 1 - digits]))
            ++digits;
        size_t start = id.size() - digits;
        while (digits > 1 && id[start] == '0')
            ++start, --digits;
        if (digits == 0 || digits > kMaxNumberDigits)
            return false;
        prefix_ = std::string(id.substr(0, start));
        first_ = 0;
        for (size_t k = start; k < id.size(); ++k)
            first_ = first_ * 10 + static_cast<uint64_t>(id[k] - '0');
        next_ = std::string(id);
        nodes_ = 1;  // so that next_ moves on
        const bool ok = continues_numbering(id);
        nodes_ = 0;
        return ok;
    }
    // Out of line, so that a probe of the table stays inlined where it is called.
    [[gnu::noinline]] NodeId numbered_node(std::string_view text, const Key& key) const {
        const WordText short_text = word_text(key.word);
        const std::string_view id = key.word != 0 ? short_text.view() : text;
        if (id.size() <= prefix_.size() || id.size() - prefix_.size() > kMaxNumberDigits ||
            !id.starts_with(prefix_))
            return kNone;
        const std::string_view number = id.substr(prefix_.size());
        if (number.size() > 1 && number[0] == '0')
            return kNone;
        uint64_t value = 0;
        for (char c : number) {
            if (!is_digit(c))
                return kNone;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value < first_ || value - first_ >= nodes_)
            return kNone;
        return static_cast<NodeId>(value - first_);
    }
    // Leaves the numbering: the table takes the ids of the nodes so far.
    void fill_table() {
        numbered_ = false;
        const size_t count = nodes_;
        nodes_ = entries_ = 0;
        reserve(std::max(reserved_, count + 1));
        std::string id;
        for (size_t i = 0; i < count; ++i) {
            id = prefix_ + std::to_string(first_ + i);
            insert(id, key(id), static_cast<NodeId>(i));
        }
    }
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

    bool numbered_ = true;  // every id so far follows the numbering; the table is empty
    std::string prefix_;
    uint64_t first_ = 0;
    std::string next_;
    size_t reserved_ = 0;      // nodes the table is to have room for
    ExternalIdHash hash_;      // long ids; its seed also keys the short ones
    std::vector<Slot> slots_;  // a power of two, at most half full
    size_t entries_ = 0;       // distinct ids
    size_t nodes_ = 0;         // nodes inserted, replaced ones too
    std::string long_ids_;     // ids over 7 bytes, each as its u64 length and its bytes
};

}  // namespace mirelo
