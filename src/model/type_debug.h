// Helpers shared by the developer dumps of the type values; nothing depends on their layout.
#pragma once

#include <string>
#include <string_view>

namespace mirelo {

// A name in a dump: double-quoted, with " and \ escaped.
inline std::string type_debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace mirelo
