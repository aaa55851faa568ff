// The run driver: from a pattern tree to a prepared join and back to binding rows.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "base/env.h"
#include "base/text.h"
#include "runtime/budget.h"
#include "runtime/engine.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/ltj/algorithm_ranked.h"
#include "runtime/pattern.h"
#include "store/lazy.h"

namespace mirelo {

namespace {

// A per-thread count rather than a flag, so when an inner LtjDeclineScope ends, an outer one on
// the same thread still keeps the join declined.
thread_local unsigned decline_depth = 0;

// Base quads plus the first delta list. The caller uses the total only to scale estimate_of, so it
// steers the variable order and not the result. A representation that is not compact must have
// arrays, since that pointer is dereferenced unchecked.
uint64_t quad_count(const TripleIndex& index) {
    const IndexRepresentation& r = index.repr();
    uint64_t n = r.compact() ? r.compact()->raw_len : (*r.arrays())[0].size();
    return n + index.delta().quads[0].size();
}

// Variable number to its label names, from the Label pins in pin order.
std::vector<std::vector<std::string_view>> labels_by_var(const LtjPattern& p) {
    // A variable without a Label pin gets an empty list, so the folding loops find no index to ask
    // for it. The entries are views, and fold_ranges rewrites Property pins while holding them but
    // leaves the Label pins alone.
    std::vector<std::vector<std::string_view>> out(p.names.size());
    for (const LtjPin& pin : p.pins)
        if (const auto* l = std::get_if<LtjNodeFilter::Label>(&pin.filter.v))
            out[l->var].push_back(l->label);
    return out;
}

// Ne is left out because it does not describe one interval; fold_ranges relies on this to treat
// its default case as Ge.
bool is_range_op(BinOp op) {
    return op == BinOp::Lt || op == BinOp::Le || op == BinOp::Gt || op == BinOp::Ge;
}

// Tracks which variables are fixed to a node before the join and writes those nodes into the
// pattern's atoms. It keeps a reference to the pattern, which must therefore outlive it and keep
// its number of names.
class Pinning {
  public:
    explicit Pinning(LtjPattern& p) : p_(p), pinned_at_(p.names.size(), SIZE_MAX) {}

    bool pinned(uint8_t var) const { return pinned_at_[var] != SIZE_MAX; }
    // requires: var is not pinned yet. A second call would add another list entry while the atoms
    // kept the first node, because their terms are no longer variables by then. Both callers test
    // pinned() first.
    void pin(uint8_t var, NodeId node) {
        pinned_at_[var] = list_.size();
        list_.emplace_back(var, node);
        // Only terms 0 and 2 are replaced; the middle term stays as it is. An atom with the same
        // variable at both ends gets the constant twice, and the variable then has no occurrence
        // left in the join.
        for (LtjAtom& a : p_.atoms)
            for (size_t c = 0; c < 3; c += 2)
                if (a.term(c).is_var() && a.term(c).var == var)
                    a.term(c) = LtjTerm::constant(node);
    }
    std::vector<std::pair<uint8_t, NodeId>>& list() { return list_; }

  private:
    LtjPattern& p_;
    std::vector<size_t> pinned_at_;
    std::vector<std::pair<uint8_t, NodeId>> list_;
};

// Equality pins answered by one node through a secondary index pin their variable; false when
// an index proves that nothing matches. The pins stay and are checked on the pinned node, so an
// index answer never adds a row the predicates would refuse.
bool fold_equalities(const LazyGraphStore& store, LtjPattern& p, Pinning& pinning) {
    const auto labels = labels_by_var(p);
    for (const LtjPin& pin : p.pins) {
        const auto* prop = std::get_if<LtjNodeFilter::Property>(&pin.filter.v);
        // With two equalities on one variable, the first that yields a single node pins it and the
        // second is skipped here; pinned_filters_hold still tests both against that node.
        if (!prop || prop->op != BinOp::Eq || pinning.pinned(prop->var))
            continue;
        for (std::string_view label : labels[prop->var]) {
            const auto ids = store.index_lookup_eq(label, prop->name, prop->value);
            // No value means the index gave no answer for this label, so the next label is tried.
            // That differs from an empty answer, which settles the whole pattern.
            if (!ids)
                continue;
            if (ids->empty())
                return false;
            // Several ids pin nothing: with three matches the variable stays free and the
            // predicate is checked as a filter. Either way the first label that answers ends the
            // search.
            if (ids->size() == 1)
                pinning.pin(prop->var, ids->front());
            break;
        }
    }
    return true;
}

// Range pins over an ordered index become id sets.
void fold_ranges(const LazyGraphStore& store, LtjPattern& p) {
    // Unlike an equality, a folded range does not keep its predicate: the id set takes its place
    // in the pin, so from then on the index answer alone decides the range.
    const auto labels = labels_by_var(p);
    for (LtjPin& pin : p.pins) {
        const auto* prop = std::get_if<LtjNodeFilter::Property>(&pin.filter.v);
        if (!prop || !is_range_op(prop->op))
            continue;
        // Each pin sets one side only. For x >= 5 and x < 9 there are two pins, giving the ranges
        // [5, unbounded) and (unbounded, 9) and two separate id sets, both of which must hold.
        ValueBound lower = ValueBound::unbounded(), upper = ValueBound::unbounded();
        switch (prop->op) {
            case BinOp::Lt:
                upper = ValueBound::excluded(prop->value);
                break;
            case BinOp::Le:
                upper = ValueBound::included(prop->value);
                break;
            case BinOp::Gt:
                lower = ValueBound::excluded(prop->value);
                break;
            default:
                lower = ValueBound::included(prop->value);
                break;
        }
        for (std::string_view label : labels[prop->var]) {
            auto ids = store.index_lookup_range(label, prop->name, lower, upper);
            if (!ids)
                continue;
            // The stored ids are ascending and distinct, so an answer of 7, 3, 7 becomes 3, 7.
            std::sort(ids->begin(), ids->end());
            ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
            // prop points into the variant that the next statement overwrites. The variable is
            // copied out first, and the break leaves the loop before prop could be read again.
            const uint8_t var = prop->var;
            pin.filter.v = LtjNodeFilter::IdSet{
                std::make_shared<const std::vector<NodeId>>(std::move(*ids)), var};
            break;
        }
    }
}

void trace_pinned(const LtjPattern& p, const std::vector<std::pair<uint8_t, NodeId>>& pinned) {
    std::string list = "[";
    for (size_t i = 0; i < pinned.size(); ++i) {
        if (i > 0)
            list += ", ";
        append_debug_quoted(list, fmt::format("{}={}", p.names[pinned[i].first], pinned[i].second));
    }
    list += "]";
    write_stderr(
        fmt::format("ltj: pinned {} variable(s) via secondary index: {}\n", pinned.size(), list));
}

// A guess at how many nodes a variable can take, based on its strongest pin and not on real
// counts. With n = 1000: equality 1, id set 2, range or Ne 100, label 250, no pin 1000. The floor
// of 2 keeps ranges and labels above the 1 given to equalities; with n = 10 both come out as 2.
uint64_t estimate_of(const LtjPattern& p, uint8_t var, uint64_t n) {
    bool eq = false, ids = false, range = false, label = false;
    for (const LtjPin& pin : p.pins) {
        if (pin.filter.var() != var)
            continue;
        // All pins are gathered into flags before one is chosen, so the order of the pins does not
        // matter. Other filter kinds leave the flags unchanged.
        std::visit(
            [&](const auto& f) {
                using T = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<T, LtjNodeFilter::Property>) {
                    eq = eq || f.op == BinOp::Eq;
                    // Ne counts as a range for the estimate although fold_ranges never turns it
                    // into an id set.
                    range = range || is_range_op(f.op) || f.op == BinOp::Ne;
                } else if constexpr (std::is_same_v<T, LtjNodeFilter::IdSet>) {
                    ids = true;
                } else if constexpr (std::is_same_v<T, LtjNodeFilter::Label>) {
                    label = true;
                }
            },
            pin.filter.v);
    }
    if (eq)
        return 1;
    if (ids)
        return 2;
    if (range)
        return std::max<uint64_t>(n / 10, 2);
    if (label)
        return std::max<uint64_t>(n / 4, 2);
    return n;
}

// At least two records with estimate 1, or two non-lonely others, or two lonely others.
bool worth_adapting(std::span<const VeoRecord> records) {
    // Each record falls into one bucket, and an estimate of 1 wins over lonely. Three records with
    // one in each bucket give false, so the caller stays with a static order.
    size_t ones = 0, joined = 0, lonely = 0;
    for (const VeoRecord& r : records) {
        if (r.estimate == 1)
            ++ones;
        else if (r.lonely)
            ++lonely;
        else
            ++joined;
    }
    return ones >= 2 || joined >= 2 || lonely >= 2;
}

// Filters over pinned variables only are decided once, before the join: false when one fails.
bool pinned_filters_hold(const LazyGraphStore& store, const LtjRun& run,
                         const std::vector<LtjPin>& pins, const Pinning& pinning,
                         std::vector<const LtjPin*>& placed) {
    // No level is bound at this point, so the filters see an empty slot list. The caller must have
    // filled run.pinned and run.labels before the call.
    const std::vector<LtjSlot> no_levels;
    for (const LtjPin& pin : pins) {
        // A filter that names no variable also counts as all pinned and is decided here.
        const bool all_pinned = std::all_of(pin.vars.begin(), pin.vars.end(),
                                            [&](uint8_t v) { return pinning.pinned(v); });
        if (!all_pinned) {
            // Stores pointers into the pin list, which must not change until place_filters has
            // copied the filters out.
            placed.push_back(&pin);
            continue;
        }
        if (!node_filter_matches(run, store, pin.filter, no_levels, 0))
            return false;
    }
    return true;
}

// Attaches each remaining filter to the point where its variables are bound. A static order fixes
// that level now; an adaptive order is not known in advance, so the filter carries its variable
// list instead.
void place_filters(LtjRun& run, const std::vector<const LtjPin*>& placed, const Pinning& pinning) {
    const size_t levels = run.veo->len();
    if (run.veo->is_adaptive()) {
        for (const LtjPin* pin : placed) {
            LtjVarFilter f{{}, pin->filter};
            // Pinned variables never become a level, so they are left out of the list. At least
            // one variable remains, because pinned_filters_hold passes on only pins with an
            // unpinned variable.
            for (uint8_t v : pin->vars)
                if (!pinning.pinned(v))
                    f.vars.push_back(v);
            run.var_filters.push_back(std::move(f));
        }
        return;
    }
    // SIZE_MAX marks variables without a level, such as pinned ones. They are skipped below; taken
    // into the maximum they would push the filter past the last level and it would be dropped.
    std::vector<size_t> level_of(run.nslots, SIZE_MAX);
    for (size_t l = 0; l < levels; ++l)
        level_of[run.veo->var_at(l)] = l;
    run.level_filters.resize(levels);
    for (const LtjPin* pin : placed) {
        // The filter goes to the deepest level among its variables, the first one at which all are
        // bound. With the order c, a, b, a filter over a and c lands on level 1.
        size_t d = 0;
        for (uint8_t v : pin->vars)
            if (level_of[v] != SIZE_MAX)
                d = std::max(d, level_of[v]);
        if (d < levels)
            run.level_filters[d].push_back(pin->filter);
    }
}

// Builds one row per tuple in the same order, which the vector arm depends on: scores[i] belongs
// to row i. Generated variables are kept out of the environment but still appear as nodes in the
// paths.
BindingRows rows_of(const LazyGraphStore& store, const LtjPattern& p,
                    const std::vector<LtjTuple>& tuples) {
    std::vector<LtjSegment> segments = p.segments;
    // A pattern without segments is treated as one path over all edges.
    if (segments.empty())
        segments.push_back(LtjSegment{0, p.edges.size(), std::nullopt});
    std::vector<uint8_t> named;
    for (size_t v = 0; v < p.names.size(); ++v)
        if (!p.is_generated(static_cast<uint8_t>(v)))
            named.push_back(static_cast<uint8_t>(v));
    BindingRows rows;
    rows.reserve(tuples.size());
    // Indexed by variable number and not reset between tuples. Each tuple must carry a slot for
    // every variable the edges and lone nodes use, or the node of an earlier tuple would show
    // through.
    std::vector<uint32_t> value(p.names.size(), 0);
    for (const LtjTuple& t : tuples) {
        for (const LtjSlot& s : t.slots)
            value[s.var] = s.value;
        BindingRow row;
        row.env.reserve(named.size() + p.edges.size());
        for (const LtjSlot& s : t.slots)
            if (!p.is_generated(s.var))
                row.env.bind_element(p.names[s.var], ElementBinding::Node{s.value});
        row.paths.reserve(segments.size());
        for (const LtjSegment& seg : segments) {
            BindingPath path;
            // A segment without edges is a single node. The path is pushed for each segment even
            // when empty, so paths line up with segments.
            if (seg.start == seg.end && seg.lone_node)
                path.push_back(ElementBinding::Node{value[*seg.lone_node]});
            for (size_t k = seg.start; k < seg.end; ++k) {
                const LtjEdge& e = p.edges[k];
                // Source and target follow the edge, while the path follows the pattern text. For
                // (a)<-[e]-(b) the source is b and the target a, and swapping them yields the path
                // a, e, b.
                const bool left = e.direction == LtjDirection::Left;
                const NodeId s = value[e.source], tt = value[e.target];
                // Only the first edge adds its start node; later edges continue from the node
                // already at the end. Two edges give five elements.
                if (path.empty())
                    path.push_back(ElementBinding::Node{left ? tt : s});
                ElementBinding edge = store.edge_binding(t.edge_ids[k]);
                // The environment takes its copy before the binding is moved into the path.
                if (e.name)
                    row.env.bind_element(*e.name, edge);
                path.push_back(std::move(edge));
                path.push_back(ElementBinding::Node{left ? s : tt});
            }
            row.paths.push_back(std::move(path));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The unpinned, user-named variable called `name`.
std::optional<uint8_t> free_variable(const LtjPattern& p, const Pinning& pinning,
                                     const std::string& name) {
    // A pinned variable gives none just like an unknown name: it has no level in the order, so a
    // vector search could not be driven from it.
    for (size_t v = 0; v < p.names.size(); ++v) {
        const auto var = static_cast<uint8_t>(v);
        if (p.names[v] == name && !p.is_generated(var))
            return pinning.pinned(var) ? std::nullopt : std::optional<uint8_t>(var);
    }
    return std::nullopt;
}

}  // namespace

// True permits the adaptive order, false forces a static one. Only "simple", in any ASCII letter
// case, gives false; an unset variable or any other text gives true. The length test settles
// values that cannot match before the copy is made.
bool veo_kind_from_env() {
    const auto v = env_value("MIRELO_VEO");
    if (!v || v->size() != 6)
        return true;
    std::string lower = *v;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower != "simple";
}

std::optional<BindingRows> ltj_run_pattern(const LazyGraphStore& store, const PathPattern& pattern,
                                           const TripleIndex& index,
                                           const TripleIndex* anydir_index, uint64_t limit,
                                           std::span<const LtjOuterPin> pins, Budget& budget) {
    return ltj_run_pattern(store, pattern, index, anydir_index, limit, pins, nullptr, budget);
}

// Extracts the atoms, pins variables, opens a cursor per atom, picks the variable order, places
// the filters, then joins and builds rows. nullopt means this join does not take the pattern;
// empty rows mean it was answered and nothing matches. Callers must keep the two apart. Pinning
// has to come before the cursors are opened, because it turns variables into the constants they
// are opened with.
std::optional<BindingRows> ltj_run_pattern(const LazyGraphStore& store, const PathPattern& pattern,
                                           const TripleIndex& index,
                                           const TripleIndex* anydir_index, uint64_t limit,
                                           std::span<const LtjOuterPin> pins, LtjVectorArm* vector,
                                           Budget& budget) {
    // Cleared before any early return, so a declined or empty run does not leave the scores of a
    // previous one behind.
    if (vector)
        vector->scores.clear();
    auto extracted = extract_ltj_pattern(pattern, index);
    if (!extracted)
        return std::nullopt;
    LtjPattern p = std::move(extracted).value();
    // Any-direction edges need the index that also holds every directed edge reversed.
    const TripleIndex* anydir = anydir_index ? anydir_index : index.anydir() ? &index : nullptr;
    // An any-direction edge cannot be answered from an index without reversed edges, so the
    // pattern is declined before any index is consulted.
    for (const LtjEdge& e : p.edges)
        if (e.direction == LtjDirection::AnyDirection && anydir == nullptr)
            return std::nullopt;

    Pinning pinning(p);
    if (!env_flag("MIRELO_DISABLE_INDEX_FOLD") && !fold_equalities(store, p, pinning))
        return BindingRows{};
    // An outer pin whose name matches no user-named variable of this pattern has no effect.
    for (const LtjOuterPin& pin : pins) {
        for (size_t v = 0; v < p.names.size(); ++v) {
            const auto var = static_cast<uint8_t>(v);
            if (p.names[v] == pin.name && !p.is_generated(var) && !pinning.pinned(var))
                pinning.pin(var, pin.node);
        }
    }
    if (!env_flag("MIRELO_DISABLE_INDEX_FOLD"))
        fold_ranges(store, p);
    if (!pinning.list().empty() && env_flag("MIRELO_DEBUG_INDEXES"))
        trace_pinned(p, pinning.list());

    // Atoms and edges share their numbering, and each atom pushes exactly one cursor, direction
    // mode, edge filter and edge record. Index i therefore means the same edge in all these lists;
    // skipping a push would shift the rest.
    LtjRun run;
    const size_t nvars = p.names.size();
    run.occurrences.resize(nvars);
    run.positions.resize(nvars);
    for (size_t i = 0; i < p.atoms.size(); ++i) {
        const LtjAtom& a = p.atoms[i];
        const bool any = p.edges[i].direction == LtjDirection::AnyDirection;
        AtomConstants constants;
        for (uint8_t c = 0; c < 3; ++c) {
            const LtjTerm& t = a.term(c);
            if (!t.is_var()) {
                constants[c] = t.value;
                continue;
            }
            // occurrences and positions run in parallel. A variable at term 2 of atom 0 and term 0
            // of atom 1 gets occurrences {0, 1} and positions {2, 0}.
            run.occurrences[t.var].push_back(static_cast<uint32_t>(i));
            run.positions[t.var].push_back(c);
        }
        // Only any-direction edges read the index with reversed edges; others stay on the plain
        // one even when both are present. The check above has already returned if anydir were null
        // here.
        run.cursors.push_back(TripleCursor::open(constants, any ? *anydir : index));
        const LtjDirection d = p.edges[i].direction;
        run.direction_modes.push_back(
            d == LtjDirection::Undirected     ? LtjDirectionMode::UndirectedOnly
            : d == LtjDirection::AnyDirection ? LtjDirectionMode::All
                                              : LtjDirectionMode::DirectedOnly);
        run.edge_filters.push_back(p.edges[i].label_filter);
        run.edge_records.push_back(p.edges[i].record);
    }
    // An unpinned variable in no atom, such as a lone node, has no cursor to produce its values,
    // so the pattern is declined. A pinned one already has its node and may pass.
    for (size_t v = 0; v < nvars; ++v)
        if (run.occurrences[v].empty() && !pinning.pinned(static_cast<uint8_t>(v)))
            return std::nullopt;

    // At least 1, so an empty graph does not produce an estimate of 0.
    const uint64_t n = std::max<uint64_t>(quad_count(index), 1);
    std::vector<VeoRecord> records;
    // Only unpinned variables get a record, and so a level. A variable that occurs at most once is
    // marked lonely: no second occurrence has to agree with it.
    for (size_t v = 0; v < nvars; ++v) {
        const auto var = static_cast<uint8_t>(v);
        if (!pinning.pinned(var))
            records.push_back(
                VeoRecord{estimate_of(p, var, n), var, run.occurrences[v].size() <= 1});
    }
    // A vector search needs its variable (and its anchor) as levels of the order; the anchor is
    // bound before the vector variable, whose query it gives.
    uint8_t vector_var = 0, anchor_var = 0;
    bool anchored = false;
    if (vector) {
        const auto v = free_variable(p, pinning, vector->var);
        if (!v)
            return std::nullopt;
        vector_var = *v;
        if (vector->anchor) {
            const auto a = free_variable(p, pinning, *vector->anchor);
            if (!a || *a == vector_var)
                return std::nullopt;
            anchor_var = *a;
            anchored = true;
            // The search links these two variables though no atom may do so. Clearing lonely makes
            // them count as joined in the static order, in the level limit below and in
            // worth_adapting.
            for (VeoRecord& r : records)
                if (r.var == vector_var || r.var == anchor_var)
                    r.lonely = false;
        }
    }
    const std::vector<uint8_t> order = static_veo_order(records);
    if (vector && vector->level) {
        const auto joined = static_cast<uint64_t>(std::count_if(
            records.begin(), records.end(), [](const VeoRecord& r) { return !r.lonely; }));
        // The requested level is capped at the number of variables that are not lonely: with three
        // of them, a request for 5 becomes 3 and a request for 1 stays 1.
        const auto at = static_cast<size_t>(std::min(joined, *vector->level));
        const auto placed = anchored ? reorder_veo_around(order, vector_var, at, anchor_var)
                                     : reorder_veo(order, vector_var, at);
        if (!placed || std::find(placed->begin(), placed->end(), vector_var) == placed->end())
            return std::nullopt;
        run.veo = std::make_unique<ReorderedVeo>(*placed);
    } else if (veo_kind_from_env() && !records.empty() && worth_adapting(records)) {
        // Two variables are neighbours when they share an atom, entered in both directions.
        // Repeats are kept, so two atoms between the same pair list each other twice.
        std::vector<std::vector<uint8_t>> neighbours(nvars);
        for (const LtjAtom& a : p.atoms)
            for (size_t x = 0; x < 3; ++x)
                for (size_t y = 0; y < 3; ++y)
                    if (a.term(x).is_var() && a.term(y).is_var() && a.term(x).var != a.term(y).var)
                        neighbours[a.term(x).var].push_back(a.term(y).var);
        // The link between anchor and vector variable comes from the search and not from an atom,
        // so it is added by hand.
        if (anchored) {
            neighbours[vector_var].push_back(anchor_var);
            neighbours[anchor_var].push_back(vector_var);
        }
        run.veo = std::make_unique<AdaptiveVeo>(AdaptiveVeo::create(
            records, neighbours, nvars, anchored, vector_var, anchor_var, run.counting()));
    } else if (anchored) {
        // Keeps the vector variable at its place in the static order and arranges the anchor
        // around it. If no such arrangement is found, the static order is used as it stands.
        const auto at =
            static_cast<size_t>(std::find(order.begin(), order.end(), vector_var) - order.begin());
        auto placed = reorder_veo_around(order, vector_var, at < order.size() ? at : 0, anchor_var);
        if (placed)
            run.veo = std::make_unique<ReorderedVeo>(std::move(*placed));
        else
            run.veo = std::make_unique<SimpleVeo>(order);
    } else {
        run.veo = std::make_unique<SimpleVeo>(order);
    }
    // Set only for a vector search; leapfrog_run requires it.
    if (vector)
        run.vector_var = vector_var;
    run.nslots = nvars;
    run.pinned = pinning.list();
    run.labels = &index.label_ids();

    std::vector<const LtjPin*> placed;
    // A failed filter is an answer, so the result is empty rows and not a decline.
    if (!pinned_filters_hold(store, run, p.pins, pinning, placed))
        return BindingRows{};
    place_filters(run, placed, pinning);

    std::vector<LtjTuple> tuples;
    // limit is not passed on in this arm: cutting off rows before the ranking is complete could
    // lose a nearer match.
    if (vector) {
        vector->search->anchored = anchored;
        vector->search->anchor_var = anchor_var;
        tuples = leapfrog_run(run, store, *vector->search, budget);
        vector->scores.reserve(tuples.size());
        for (const LtjTuple& t : tuples)
            vector->scores.push_back(t.score);
    } else {
        tuples = leapfrog_collect(run, store, limit, budget);
    }
    if (env_flag("MIRELO_DEBUG_VEO"))
        write_stderr(fmt::format("\tltj: veo={} vars={} visits={} rows={}\n",
                                 run.veo->is_adaptive() ? "adaptive" : "simple", nvars, run.visits,
                                 tuples.size()));
    return rows_of(store, p, tuples);
}

// ---- entries for the engine ----

LtjDeclineScope::LtjDeclineScope() {
    ++decline_depth;
}
LtjDeclineScope::~LtjDeclineScope() {
    --decline_depth;
}
// Read by the EngineContext overload of ltj_run_pattern; the overloads that take an index directly
// do not consult it.
bool LtjDeclineScope::active() {
    return decline_depth > 0;
}

std::optional<BindingRows> ltj_run_pattern(EngineContext& ctx, const PathPattern& pattern,
                                           const LtjRequest& request,
                                           std::span<const LtjOuterPin> pins) {
    if (LtjDeclineScope::active())
        return std::nullopt;
    // The join receives a plain reference and a raw pointer, so these shared pointers must be held
    // until it returns.
    const std::shared_ptr<const TripleIndex> index = ctx.triple_index();
    std::shared_ptr<const TripleIndex> anydir;
    // Fetched only when the request allows it and the pattern has such an edge. Otherwise the
    // pointer stays null, and an any-direction edge is declined unless the main index covers
    // reversed edges itself.
    if (request.with_anydir && pattern_has_any_direction_edge(pattern))
        anydir = ctx.anydir_index();
    return ltj_run_pattern(ctx.store, pattern, *index, anydir.get(), request.limit, pins,
                           ctx.budget);
}

// The entry that accepts any-direction edges; run_pattern_ltj declines them.
std::optional<BindingRows> ltj_try_anydir(EngineContext& ctx, const PathPattern& pattern,
                                          uint64_t limit) {
    if (anydir_ltj_disabled())
        return std::nullopt;
    return ltj_run_pattern(ctx, pattern, LtjRequest{limit, true, LtjMode::Plain});
}

// Walks Union and Filter nodes down to plain patterns. If one part is declined the whole pattern
// is, so a caller never gets rows from only half of a union. A limit of 0 means no limit.
std::optional<BindingRows> run_pattern_ltj(EngineContext& ctx, const PathPattern& pattern,
                                           std::span<const LtjOuterPin> pins, uint64_t limit) {
    if (const auto* u = pattern.get_if<PathPattern::Union>()) {
        auto left = run_pattern_ltj(ctx, *u->left, pins, limit);
        if (!left)
            return std::nullopt;
        auto right = run_pattern_ltj(ctx, *u->right, pins, limit);
        if (!right)
            return std::nullopt;
        rows_append(*left, std::move(*right));
        // Each side may return up to limit rows, so the joined list can hold twice as many: with
        // limit 5, two full sides give 10 and are cut to 5.
        if (limit != 0 && left->size() > limit)
            left->resize(limit);
        // The names come from the whole union, so a row from one side gets nulls for variables
        // found only on the other. Done after the cut, so dropped rows are not padded.
        const NameSet vars = pattern.element_variables();
        for (BindingRow& row : *left)
            row.env.bind_missing_as_null(vars);
        return left;
    }
    if (const auto* f = pattern.get_if<PathPattern::Filter>()) {
        // The inner run has no limit, because the condition may reject rows: with limit 10, the
        // first ten could all fail while later ones pass. The limit is handed to filter_rows
        // instead.
        auto rows = run_pattern_ltj(ctx, *f->pattern, pins, 0);
        if (!rows)
            return std::nullopt;
        return filter_rows(ctx, std::move(*rows), f->condition, limit);
    }
    if (pattern_has_any_direction_edge(pattern))
        return std::nullopt;
    return ltj_run_pattern(ctx, pattern, LtjRequest{limit, false, LtjMode::Plain}, pins);
}

}  // namespace mirelo
