// Large arrays that an open fills at once, asked to be backed by transparent huge pages where
// the system grants them on request: a first touch then maps 2 MiB instead of 4 KiB, and the
// hundreds of megabytes an open of a large file fills cost a fraction of the page faults (and of
// the unmapping at close). A hint only: a refusal or an unsupported system changes nothing.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace mirelo {

// Below this many bytes an array is left to ordinary pages.
inline constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

// Asks for huge pages under the whole pages of [data, data + bytes); it pays only before the
// array is first written.
void advise_huge_pages(const void* data, std::size_t bytes);

// v.reserve(n), with the new storage advised as above.
template <class T, class Allocator>
void reserve_huge(std::vector<T, Allocator>& v, std::size_t n) {
    v.reserve(n);
    if constexpr (!std::is_same_v<T, bool>)
        advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace mirelo
