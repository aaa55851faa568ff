// Small builders shared by the graph store tests: values, label sets, property maps, an
// order-independent view of a property map and a per-process scratch path for database files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/label_type.h"
#include "model/value.h"

namespace mirelo::store_test {

inline Value vi(int64_t i) {
    return Value(Value::Int{i});
}
inline Value vf(double f) {
    return Value(Value::Float{f});
}
inline Value vs(std::string s) {
    return Value(Value::Str{std::move(s)});
}
inline Value vb(bool b) {
    return Value(Value::Bool{b});
}
inline Value vl(std::vector<Value> items) {
    return Value(Value::List{std::move(items)});
}

// No names gives the label set of an unlabelled element.
inline LabelType labels(std::initializer_list<std::string_view> names) {
    if (names.size() == 0)
        return LabelType::Star{};
    return LabelType::from_labels(names);
}

inline PropertyMap props(std::initializer_list<std::pair<const char*, Value>> kv) {
    PropertyMap m;
    for (const auto& [k, v] : kv)
        m.emplace(k, v);
    return m;
}

// Property maps seed their hashers apart, so their own == is not usable across maps; compare
// (and print) them as ordered debug texts instead.
inline std::map<std::string, std::string> sorted(const PropertyMap& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m)
        out.emplace(k, v.debug_text());
    return out;
}

// `name` in a directory of this process under the test temporary folder, with nothing there yet.
// The directories are removed when the process that made them exits (not in forked children).
inline std::string temp_path(const std::string& folder, const std::string& name) {
    struct Made {
        pid_t owner = ::getpid();
        std::set<std::string> dirs;
        ~Made() {
            if (::getpid() != owner)
                return;
            std::error_code ignored;
            for (const std::string& d : dirs)
                std::filesystem::remove_all(d, ignored);
        }
    };
    static Made made;
    const std::string dir = ::testing::TempDir() + folder + "_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    made.dirs.insert(dir);
    const std::string path = dir + "/" + name;
    ::unlink(path.c_str());
    return path;
}

}  // namespace mirelo::store_test
