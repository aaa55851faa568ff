// The whole-file writer: turns one in-memory graph into a complete new database file (string
// tables, records, label indexes, CSR adjacency, page lists, locators, edge topology, header).
// The file is created only where nothing exists, is flushed to stable storage before success is
// reported, and is removed again when the write fails, so a failed write leaves no partial file.
#pragma once

#include <string>

#include "base/result.h"
#include "model/graph.h"

namespace mirelo {

// Node and edge ids in the file equal positions in the graph's lists. Every root except the
// catalog's and the declared indexes' is set. A graph whose lists disagree in length, whose
// endpoints name no node, or whose elements outnumber 32-bit ids is refused (invalid input)
// before anything is created.
Status<> write_graph_file(const MemoryGraphStore& graph, const std::string& path);

}  // namespace mirelo
