// The leapfrog triejoin and its run driver. `ltj_run_pattern` takes a join-shaped pattern,
// folds selective node predicates into constants through the secondary indexes, pins the
// variables the caller already bound, estimates every variable, picks the variable order, opens
// one cursor per atom and runs the worst-case-optimal join, then rebuilds binding rows. A pattern
// the join cannot take comes back as "not handled", which always sends the caller to the pattern
// interpreter, so declining is never an error. Pins keep the label checks and filters of their
// variable, so pinned and unpinned evaluation give the same rows. One thread; the store and the
// indexes are only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/binding.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/pattern_extract.h"
#include "runtime/ltj/veo.h"
#include "syntax/pattern.h"

namespace mirelo {

class Budget;
class EngineContext;
class LazyGraphStore;
struct InLtjSearch;

// ---- the join ----

// One bound variable: a node id, or a label id for a label variable.
struct LtjSlot {
    uint8_t var = 0;
    uint32_t value = 0;
};

// One result: every slot, one edge id per atom in atom order, and with a vector search attached
// the distance of the candidate that produced it.
struct LtjTuple {
    std::vector<LtjSlot> slots;
    std::vector<EdgeId> edge_ids;
    std::optional<float> score;
};

struct LtjVarFilter {
    std::vector<uint8_t> vars;  // the filter's unpinned variables
    LtjNodeFilter filter;
};

// Which edges an atom's edge ids may be.
enum class LtjDirectionMode : uint8_t { DirectedOnly = 0, UndirectedOnly = 1, All = 2 };

// The state of one join. Slots 0 .. veo->len() - 1 belong to the levels; the pinned variables
// follow them.
struct LtjRun {
    std::vector<TripleCursor> cursors;               // one per atom
    std::vector<std::vector<uint32_t>> occurrences;  // per variable: the atoms it occurs in
    std::vector<std::vector<uint8_t>> positions;     // per variable: its column in each of them
    std::vector<std::vector<LtjNodeFilter>> level_filters;  // static orders: per level
    std::vector<std::pair<uint8_t, NodeId>> pinned;
    std::vector<LtjVarFilter> var_filters;  // the adaptive order: checked once all are bound
    std::vector<LtjDirectionMode> direction_modes;        // per atom
    std::vector<LtjEdgeLabelFilter> edge_filters;         // per atom
    std::vector<std::optional<Descriptor>> edge_records;  // per atom: a record type to test
    std::unique_ptr<Veo> veo;
    size_t nslots = 0;
    uint64_t visits = 0;
    const LabelIds* labels = nullptr;
    std::optional<uint8_t> vector_var;

    // Per cursor: an id for each binding state it went through, so that a decoded value list
    // is reused while its cursor stays in the state it was decoded in (the cursors of atoms that
    // do not hold the variable just bound keep theirs).
    struct CursorState {
        std::array<uint64_t, 4> ids{};
        uint8_t depth = 0;
    };
    struct Decoded {
        uint64_t state = UINT64_MAX;
        uint8_t column = 0;
        std::vector<uint32_t> values;
        // Once the list is asked for again in the same state, its members as bits from
        // values.front() on (when that span is small), so that the lists intersected with it
        // test bits instead of merging.
        uint32_t hits = 0;
        bool has_bits = false;
        std::vector<uint64_t> bits;

        bool contains(uint32_t v) const {
            const uint64_t i = uint64_t{v} - values.front();
            return v >= values.front() && i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1);
        }
    };
    // Per level: the value was the only label of its atom's fixed (source, target) pair.
    std::vector<uint8_t> sole;
    // Per level: its candidate values and the cursors left to seeks, kept across bindings so
    // that a level allocates nothing once its buffers have grown. Sized for every level on
    // entering the first, so deeper levels never move the buffers of the levels above.
    struct LevelScratch {
        std::vector<uint32_t> values;
        std::vector<size_t> large;
    };
    std::vector<LevelScratch> scratch;
    std::vector<CursorState> states;
    std::vector<Decoded> decoded;
    uint64_t next_state = 0;

    // The cursor's down and up, keeping its state id.
    void down(uint32_t cursor, uint8_t column, uint32_t value);
    void up(uint32_t cursor, uint8_t column);
    // TripleCursor::distinct of the cursor, decoded once per state.
    const std::vector<uint32_t>& distinct(uint32_t cursor, uint8_t column) {
        return decode(cursor, column).values;
    }
    const Decoded& decode(uint32_t cursor, uint8_t column);

    std::vector<LtjSlot> initial_slots() const;
    VeoCounting counting() const { return VeoCounting{cursors, occurrences, positions}; }
    // Whether every node constraint that becomes decidable at this level holds; slots[level]
    // holds the candidate.
    bool check_level_filters(const LazyGraphStore& store, size_t level,
                             std::span<const LtjSlot> slots) const;
    // The variable is in a slot of levels 0 .. level or pinned.
    bool is_bound(uint8_t var, size_t level, std::span<const LtjSlot> slots) const;
};

// Every result tuple, stopping at `limit` tuples (0: none) or when the budget runs out.
std::vector<LtjTuple> leapfrog_collect(LtjRun& run, const LazyGraphStore& store, uint64_t limit,
                                       Budget& budget);
// One level of the recursion; false stops the whole join. With a search attached, the level of
// the run's vector variable binds its candidates in distance order (algorithm_ranked.h) and
// every emission carries the search's current distance and offers it to the search's best k.
bool leapfrog_level(LtjRun& run, const LazyGraphStore& store, size_t level,
                    std::vector<LtjSlot>& slots, std::vector<LtjTuple>& out, uint64_t limit,
                    InLtjSearch* search, Budget& budget);
// The least value >= `from` (>= 0 unless `resume`) on which every cursor of the variable agrees.
std::optional<uint32_t> leapfrog_seek(const LtjRun& run, uint8_t var, bool resume, uint32_t from);
// Every value of the variable under the current bindings, ascending.
std::vector<uint32_t> collect_level_values(const LtjRun& run, uint8_t var);

// The filter on the node its variable has in the slots of levels 0 .. level or among the pinned
// slots; true while the variable is not bound yet. Labels are tested on the node's own label
// set, so a node without labels satisfies no label.
bool node_filter_matches(const LtjRun& run, const LazyGraphStore& store,
                         const LtjNodeFilter& filter, std::span<const LtjSlot> slots, size_t level);
// The edge satisfies the expression and this quad is the one of its smallest label id (the
// empty text's id for an unlabelled edge), so a label variable reports every edge once.
bool edge_label_filter_matches(const LtjRun& run, const LazyGraphStore& store,
                               const LabelType& expr, EdgeId edge, uint32_t label_id);
void retain_by_direction(const LazyGraphStore& store, std::vector<EdgeId>& ids,
                         LtjDirectionMode mode);
void retain_by_label_expr(const LazyGraphStore& store, std::vector<EdgeId>& ids,
                          const LabelType& expr);

// ---- the run driver ----

// A variable the caller has already bound to a node.
struct LtjOuterPin {
    std::string name;
    NodeId node = 0;
};

// The vector search a join run is driven by: the variable whose node ids are bound in
// ascending distance, the level it should take in the order (none: the join's usual choice), and
// for a correlated search the anchor variable whose node's own vector is the query.
struct LtjVectorArm {
    std::optional<uint64_t> level;
    std::string var;
    InLtjSearch* search = nullptr;
    // Filled by the run: one entry per result row, in row order.
    std::vector<std::optional<float>> scores;
    std::optional<std::string> anchor;
};

// The rows of `pattern` through the join over `index` (and `anydir_index` for any-direction
// edges), or none when the join cannot evaluate it.
std::optional<BindingRows> ltj_run_pattern(const LazyGraphStore& store, const PathPattern& pattern,
                                           const TripleIndex& index,
                                           const TripleIndex* anydir_index, uint64_t limit,
                                           std::span<const LtjOuterPin> pins, Budget& budget);
// The same driven by a vector search (limit and pins as the caller gives them; the in-join
// NEAREST arms give none). None also when the vector variable, or the anchor, is not an unpinned
// variable of the pattern, or the configured level cannot hold the vector variable.
// requires: vector->search is set
std::optional<BindingRows> ltj_run_pattern(const LazyGraphStore& store, const PathPattern& pattern,
                                           const TripleIndex& index,
                                           const TripleIndex* anydir_index, uint64_t limit,
                                           std::span<const LtjOuterPin> pins, LtjVectorArm* vector,
                                           Budget& budget);

// MIRELO_VEO is "simple" in any ASCII letter case: false (the simple order); anything else or
// absent: true (the adaptive order). Read at every call.
bool veo_kind_from_env();

// ---- entries for the engine ----

// How a join run binds its variables.
enum class LtjMode : uint8_t { Plain };

struct LtjRequest {
    uint64_t limit = 0;        // 0: no limit
    bool with_anydir = false;  // may use the any-direction index
    LtjMode mode = LtjMode::Plain;
};

// The rows of `pattern` over the context's triple index (and its any-direction index when the
// request allows it) with the given variables pinned, or none when the join declines it.
std::optional<BindingRows> ltj_run_pattern(EngineContext& ctx, const PathPattern& pattern,
                                           const LtjRequest& request,
                                           std::span<const LtjOuterPin> pins = {});
// The same for a pattern holding an any-direction edge; none when MIRELO_DISABLE_ANYDIR_LTJ is set.
std::optional<BindingRows> ltj_try_anydir(EngineContext& ctx, const PathPattern& pattern,
                                          uint64_t limit);

// The rows of a subquery body's joined pattern with the caller's pins: a union gives both sides'
// rows (with the limit handed to both), a filter its child's rows for which the condition holds;
// none when any part holds an any-direction edge or the join declines a part.
std::optional<BindingRows> run_pattern_ltj(EngineContext& ctx, const PathPattern& pattern,
                                           std::span<const LtjOuterPin> pins, uint64_t limit);

// While one lives on this thread, every engine entry above declines, so the interpreter answers
// alone: tests hold it to the join's rows.
class LtjDeclineScope {
  public:
    LtjDeclineScope();
    ~LtjDeclineScope();
    LtjDeclineScope(const LtjDeclineScope&) = delete;
    LtjDeclineScope& operator=(const LtjDeclineScope&) = delete;
    static bool active();
};

}  // namespace mirelo
