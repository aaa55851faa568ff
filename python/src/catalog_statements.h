// The graph-type and index statements (every statement kind but queries and data manipulation).
#pragma once

#include "py.h"
#include "store/lazy.h"
#include "syntax/query.h"

namespace mirelo {

// requires: the statement is neither a query nor data manipulation.
PyObject* run_catalog_statement(LazyGraphStore& store, const Statement& statement);

}  // namespace mirelo
