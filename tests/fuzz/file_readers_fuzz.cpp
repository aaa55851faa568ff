// Feeds damaged database images to every reader of the file format. An input that starts with
// the magic is a whole image; any other input is a list of patches (u32 offset, u8 length,
// bytes) applied to a small valid image written at start-up, which reaches the deeper readers
// far sooner than random whole images do. Readers must answer with errors, never crash or hang.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/io.h"
#include "store/record.h"
#include "store/string_table.h"

namespace {

using namespace mirelo;

std::vector<uint8_t> g_seed;

MemoryGraphStore seed_graph() {
    GraphBuilder b;
    for (uint32_t i = 0; i < 40; ++i) {
        PropertyMap p;
        p.emplace("i", Value(Value::Int{i}));
        Value::Record r;
        r.fields.emplace("f",
                         Value(Value::List{{Value(Value::Float{1.5}), Value(Value::Str{"x"})}}));
        p.emplace("r", Value(std::move(r)));
        if (i == 5)
            p.emplace("long", Value(Value::Str{std::string(5000, 'z')}));
        b.add_node("n" + std::to_string(i),
                   i % 3 == 0 ? LabelType::from_labels({"A", "B"}) : LabelType::label("C"),
                   std::move(p));
    }
    for (uint32_t j = 0; j < 60; ++j) {
        PropertyMap p;
        p.emplace("w", Value(Value::Bool{j % 2 == 0}));
        b.add_edge("e" + std::to_string(j), j % 40, (j * 7) % 40, j % 5 != 0,
                   LabelType::label(j % 2 ? "R" : "S"), std::move(p));
    }
    return std::move(b).finish();
}

// Bounds what one input may cost, so that a damaged count cannot make one run slow.
constexpr std::size_t kMaxRecords = 2000;

void read_records(Pager& pager, const std::vector<RecordLocator>& locs, bool edges) {
    for (std::size_t i = 0; i < locs.size() && i < kMaxRecords; ++i) {
        auto page = pager.read_page(locs[i].page);
        if (!page.ok())
            continue;
        auto cell = record_cell(*page, locs[i].slot);
        if (!cell.ok())
            continue;
        if (edges)
            (void)decode_edge_record(*cell);
        else
            (void)decode_node_record(*cell);
    }
}

void read_everything(Pager& pager) {
    const FileHeader h = pager.header();
    for (uint32_t root : {h.string_table_root, h.name_table_root}) {
        auto pages = read_u32_chain(pager, root);
        if (pages.ok())
            (void)StringTable::load(*pages, pager);
    }
    if (auto locs = read_record_locators(pager, h.node_locators_root, h.node_count); locs.ok()) {
        read_records(pager, *locs, false);
    }
    if (auto topo = read_edge_topology(pager, h.edge_topology_root, h.edge_count); topo.ok()) {
        read_records(pager, topo->locators, true);
    }
    for (uint32_t root : {h.node_label_index_root, h.edge_label_index_root}) {
        auto pairs = read_pair_chain(pager, root);
        if (!pairs.ok())
            continue;
        for (std::size_t i = 0; i < pairs->size() && i < 64; ++i)
            (void)read_u32_chain(pager, (*pairs)[i].second);
    }
    (void)read_csr_adjacency(pager, h.csr_root);
    if (auto legacy = read_pair_chain(pager, h.legacy_adjacency_root); legacy.ok()) {
        for (std::size_t i = 0; i < legacy->size() && i < 64; ++i)
            (void)read_triple_chain(pager, (*legacy)[i].second);
    }
    // Every page as a record page and as a stored value.
    for (uint32_t n = 1; n < h.page_count && n < 64; ++n) {
        auto page = pager.read_page(n);
        if (!page.ok())
            break;
        for (uint16_t slot = 0; slot < 4; ++slot)
            (void)record_cell(*page, slot);
        std::size_t cursor = 8;
        (void)PropertyValue::decode(std::span<const uint8_t>(page->data(), page->size()), cursor);
    }
    (void)pager.allocate_page();  // refused: an image has no file
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    const fs::path path =
        fs::temp_directory_path() / ("mirelo_fuzz_seed_" + std::to_string(::getpid()));
    fs::remove(path);
    if (!write_graph_file(seed_graph(), path.string()).ok())
        std::abort();
    std::ifstream in(path, std::ios::binary);
    g_seed.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> image;
    if (size >= 5 && std::memcmp(data, "RURAZ", 5) == 0) {
        image.assign(data, data + size);
    } else {
        image = g_seed;
        std::size_t at = 0;
        while (at + 5 <= size) {
            const uint32_t offset = load_u32(data + at) % uint32_t(image.size());
            const std::size_t len = std::min<std::size_t>(data[at + 4], size - at - 5);
            for (std::size_t i = 0; i < len && offset + i < image.size(); ++i)
                image[offset + i] = data[at + 5 + i];
            at += 5 + len;
        }
    }
    auto pager = Pager::from_image(std::move(image), 64);
    if (pager.ok())
        read_everything(*pager);
    return 0;
}
