// Files of packed fixed-size values, as the benchmark scripts write them.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mirelo::bench {

// The file's values, a trailing partial value dropped; none when the file cannot be opened.
template <class T>
std::optional<std::vector<T>> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return std::nullopt;
    const auto size = static_cast<size_t>(f.tellg());
    std::vector<T> out(size / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()),
           static_cast<std::streamsize>(out.size() * sizeof(T)));
    return out;
}

}  // namespace mirelo::bench
