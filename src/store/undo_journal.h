// The undo journal of one data-manipulation statement: what each mutation of the overlay
// changed, recorded while a statement runs, so that a failing statement can take back its own
// changes alone, newest first, at a cost in proportion to them. Changes of earlier statements
// are never touched. Plain data, one thread; the store records into it and replays it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "model/label_type.h"
#include "model/overlay.h"
#include "model/value.h"

namespace mirelo {

struct UndoJournal {
    struct NodeAdded {};  // the last overlay node
    struct EdgeAdded {};  // the last overlay edge, with its adjacency entries
    struct NodeDeleted {  // newly marked deleted
        NodeId id = 0;
    };
    struct EdgeDeleted {
        EdgeId id = 0;
    };
    // A stored element's override before the change; absent when it had none.
    struct PropertyOverrideWas {
        bool edge = false;
        uint32_t id = 0;
        std::optional<PropertyOverride> before;
    };
    struct LabelOverrideWas {
        bool edge = false;
        uint32_t id = 0;
        std::optional<LabelOverride> before;
    };
    // An overlay element before it was edited in place.
    struct OverlayElementWas {
        bool edge = false;
        uint32_t id = 0;
        LabelType labels;
        PropertyMap props;
    };
    using Entry = std::variant<NodeAdded, EdgeAdded, NodeDeleted, EdgeDeleted, PropertyOverrideWas,
                               LabelOverrideWas, OverlayElementWas>;

    bool recording = false;
    size_t log_mark = 0;  // the overlay's change-log length when recording began
    std::vector<Entry> entries;

    // Starts a statement: nothing recorded yet.
    void begin(const GraphOverlay& overlay);
    // Ends the statement, keeping its changes.
    void clear();
    void record(Entry entry) {
        if (recording)
            entries.push_back(std::move(entry));
    }
};

// Replays the journal backwards onto the overlay, so that its elements, deletions, overrides
// and adjacency are as they were at `begin`, then clears the journal. The change log is left
// for the caller, who knows whether an index has read past the mark.
// requires: the journal was recorded against this overlay since begin
void undo_journal_rollback(UndoJournal& journal, GraphOverlay& overlay);

}  // namespace mirelo
