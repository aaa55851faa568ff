#include "store/vector_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirelo {

std::optional<std::span<const float>> VectorStore::vector_of(NodeId node) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), node);
    if (it == ids.end() || *it != node)
        return std::nullopt;
    size_t row = static_cast<size_t>(it - ids.begin());
    return std::span<const float>(data).subspan(row * dim, dim);
}

Status<std::string> VectorStore::check_dim(std::span<const float> query) const {
    if (query.size() == dim)
        return {};
    return Err{fmt::format("vector attribute `{}` has dimension {}, query vector has {}", name, dim,
                           query.size())};
}

}  // namespace mirelo
