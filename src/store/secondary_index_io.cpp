/*
 * Converts index definitions to one compact JSON array and back, and keeps that text in a page
 * chain. On the way out, write_index_specs drops the automatic indexes, turns the others into
 * PersistedSpec values and hands their JSON to replace_text_chain. On the way in, load_index_specs
 * reads the chain and passes its text to index_specs_from_json, which decodes the array with
 * read_spec. An empty text, not an empty array, stands for no definitions on both sides.
 */
#include "store/secondary_index_io.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "store/catalog_io.h"  // the stored-document reading options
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
        if (i)
            out.push_back(',');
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

JsonResult<PersistedSpec> read_spec(JsonValue& v) {
    // The order matters: read_field gets a position in this list, so 0 to 2 are the texts and 3 is
    // the kind.
    static constexpr JsonFieldSpec kFields[] = {{"name"}, {"label"}, {"prop"}, {"kind"}};
    static constexpr std::string_view kExpectation = "struct PersistedSpec";
    PersistedSpec spec;
    auto read_field = [&](size_t i, JsonValue& field) -> JsonStatus {
        if (i == 3) {
            // The bound of 255 keeps the cast below lossless.
            MIRELO_TRY(uint64_t kind, json_read_unsigned(field, 255, "u8"));
            spec.kind = static_cast<uint8_t>(kind);
            return {};
        }
        MIRELO_TRY(std::string_view text, field.get_string());
        (i == 0 ? spec.name : i == 1 ? spec.label : spec.prop) = std::string(text);
        return {};
    };
    MIRELO_TRY(JsonType type, v.type());
    if (type == JsonType::Object) {
        MIRELO_TRY(JsonObject object, v.get_object());
        MIRELO_TRY_STATUS(json_decode_fields(object, kFields, read_field));
        return spec;
    }
    // A spec may also be an array in field order, such as ["n","l","p",1], so read_field serves
    // both forms.
    if (type == JsonType::Array) {
        MIRELO_TRY(JsonArray array, v.get_array());
        const std::string too_short = fmt::format("{} with 4 elements", kExpectation);
        MIRELO_TRY_STATUS(json_decode_elements(array, 4, 4, too_short, read_field));
        return spec;
    }
    return Err{v.invalid_type(kExpectation)};
}

JsonResult<std::vector<PersistedSpec>> read_specs(JsonValue& v) {
    return json_decode_list<PersistedSpec>(v, read_spec);
}

}  // namespace

Result<std::vector<PersistedSpec>, std::string> index_specs_from_json(std::string_view text) {
    return read_stored_json<std::vector<PersistedSpec>>(text, read_specs);
}

Result<std::vector<PersistedSpec>> load_index_specs(Pager& pager, uint32_t root) {
    MIRELO_TRY(std::string text,
               read_text_chain(pager, root, PageType::SecondaryIndex, "secondary-index"));
    // An empty text is not a JSON document, so it must be answered before the parser sees it.
    if (text.empty())
        return std::vector<PersistedSpec>{};
    auto specs = index_specs_from_json(text);
    // The parser reports a plain string, which becomes an invalid-data error here.
    if (!specs.ok())
        return Err{IoError::invalid_data("ddl-index: " + specs.error())};
    return std::move(specs).value();
}

Result<uint32_t> write_index_specs(Pager& pager, const std::vector<IndexInfo>& infos,
                                   uint32_t old_root) {
    std::vector<PersistedSpec> specs;
    for (const auto& info : infos) {
        if (!info.is_auto)
            specs.push_back(info.to_persisted_spec());
    }
    // With no specs the text stays empty instead of becoming "[]", matching the check in
    // load_index_specs.
    std::string text = specs.empty() ? std::string() : index_specs_to_json(specs);
    return replace_text_chain(pager, PageType::SecondaryIndex, text, old_root,
                              &FileHeader::index_specs_root);
}

}  // namespace mirelo
