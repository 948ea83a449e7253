// Record tables made ahead of their first use.
//
// A record's table (its member names, quoted, and their lookup) is made the
// first time a value of its type is read or written, and kept for the
// process's life. A server that knows which records its first requests read
// and write can make their tables at start, on a thread of its choosing,
// rather than in the middle of the request, among the blocks that request
// keeps.
#pragma once

#include "base/json/json.h"

namespace base::json {

// Makes the table of type (if it is a record) and of every record its
// members, elements and map values hold, however deep. A record with a
// codec of its own is left alone: what it reads and writes is its own.
void PrepareTables(const TypeDesc& type);

template <class... T>
void PrepareTablesOf() {
  (PrepareTables(DescOf<T>()), ...);
}

}  // namespace base::json
