/*
 * Ranks the next chunk of a lazily sorted list when pulls reach the end of its ranked prefix.
 */
#include "vector/neighbour_stream.h"

#include <algorithm>

namespace mirelo {

void SortedNeighbours::rank_more() {
    // The prefix grows to 64, 128, 256, 512 and so on, so draining a long list takes few
    // selections.
    const size_t chunk = std::max<size_t>(64, sorted_end_);
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_end_);
    const auto mid = entries_.size() - sorted_end_ > chunk
                         ? first + static_cast<std::ptrdiff_t>(chunk)
                         : entries_.end();
    const auto less = [](const Neighbour& a, const Neighbour& b) {
        return neighbour_key(a) < neighbour_key(b);
    };
    if (mid != entries_.end())
        std::nth_element(first, mid, entries_.end(), less);
    sort_neighbours(std::span<Neighbour>(&*first, static_cast<size_t>(mid - first)));
    sorted_end_ = static_cast<size_t>(mid - entries_.begin());
}

}  // namespace mirelo
