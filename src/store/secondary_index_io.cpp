#include "store/secondary_index_io.h"

#include <optional>

#include <fmt/format.h>

#include "store/json_cursor.h"
#include "store/text_chain.h"

namespace mirelo {

PersistedSpec IndexInfo::to_persisted_spec() const {
    return PersistedSpec{name, label, prop, index_kind_code(kind)};
}

std::string index_specs_to_json(const std::vector<PersistedSpec>& specs) {
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (size_t i = 0; i < specs.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"name\":";
        append_json_string(out, specs[i].name);
        out += ",\"label\":";
        append_json_string(out, specs[i].label);
        out += ",\"prop\":";
        append_json_string(out, specs[i].prop);
        out += fmt::format(",\"kind\":{}}}", specs[i].kind);
    }
    out.push_back(']');
    return out;
}

namespace {

Result<PersistedSpec, JsonError> read_spec(JsonCursor& c) {
    static constexpr std::string_view kFields[] = {"name", "label", "prop", "kind"};
    PersistedSpec spec;
    std::optional<bool> seen[4];
    auto read_field = [&](size_t i) -> Status<JsonError> {
        if (i == 3) {
            MIRELO_TRY(uint64_t k, json_read_unsigned(c, 255, "u8"));
            spec.kind = static_cast<uint8_t>(k);
            return {};
        }
        MIRELO_TRY(std::string s, json_read_text(c));
        (i == 0 ? spec.name : i == 1 ? spec.label : spec.prop) = std::move(s);
        return {};
    };
    int first = c.peek();
    if (first == '{') {
        MIRELO_TRY_STATUS(c.enter());
        std::string key;
        for (bool first_member = true;; first_member = false) {
            MIRELO_TRY(bool more, c.next_member(first_member, key));
            if (!more) break;
            size_t idx = 4;
            for (size_t i = 0; i < 4; ++i) {
                if (kFields[i] == key) idx = i;
            }
            if (idx == 4) {
                MIRELO_TRY_STATUS(c.skip_value());
                continue;
            }
            if (seen[idx]) {
                return Err{c.error_at(c.key_end(), fmt::format("duplicate field `{}`", kFields[idx]))};
            }
            seen[idx] = true;
            MIRELO_TRY_STATUS(read_field(idx));
        }
        for (size_t i = 0; i < 4; ++i) {
            if (!seen[i]) {
                return Err{c.error_at(c.close_offset(), fmt::format("missing field `{}`", kFields[i]))};
            }
        }
        return spec;
    }
    if (first == '[') {
        MIRELO_TRY_STATUS(c.enter());
        for (size_t i = 0; i < 4; ++i) {
            MIRELO_TRY(bool more, c.next_element(i == 0));
            if (!more) {
                return Err{c.error(fmt::format(
                    "invalid length {}, expected struct PersistedSpec with 4 elements", i))};
            }
            MIRELO_TRY_STATUS(read_field(i));
        }
        MIRELO_TRY_STATUS(c.end_array());
        return spec;
    }
    return Err{c.invalid_type("struct PersistedSpec")};
}

Result<std::vector<PersistedSpec>, JsonError> read_specs(JsonCursor& c) {
    if (c.peek() != '[') return Err{c.invalid_type("a sequence")};
    MIRELO_TRY_STATUS(c.enter());
    std::vector<PersistedSpec> specs;
    for (bool first = true;; first = false) {
        MIRELO_TRY(bool more, c.next_element(first));
        if (!more) break;
        MIRELO_TRY(PersistedSpec s, read_spec(c));
        specs.push_back(std::move(s));
    }
    MIRELO_TRY_STATUS(c.end_array());
    return specs;
}

}  // namespace

Result<std::vector<PersistedSpec>, std::string> index_specs_from_json(std::string_view text) {
    JsonCursor c(text);
    auto specs = read_specs(c);
    if (!specs.ok()) return Err{c.describe(specs.error())};
    auto end = c.finish();
    if (!end.ok()) return Err{c.describe(end.error())};
    return std::move(specs).value();
}

Result<std::vector<PersistedSpec>> load_index_specs(Pager& pager, uint32_t root) {
    MIRELO_TRY(std::string text,
               read_text_chain(pager, root, PageType::SecondaryIndex, "secondary-index"));
    if (text.empty()) return std::vector<PersistedSpec>{};
    auto specs = index_specs_from_json(text);
    if (!specs.ok()) return Err{IoError::invalid_data("ddl-index: " + specs.error())};
    return std::move(specs).value();
}

Result<uint32_t> write_index_specs(Pager& pager, const std::vector<IndexInfo>& infos,
                                   uint32_t old_root) {
    std::vector<PersistedSpec> specs;
    for (const auto& info : infos) {
        if (!info.is_auto) specs.push_back(info.to_persisted_spec());
    }
    std::string text = specs.empty() ? std::string() : index_specs_to_json(specs);
    return replace_text_chain(pager, PageType::SecondaryIndex, text, old_root,
                              &FileHeader::index_specs_root);
}

}  // namespace mirelo
