// A DedupTable of the library, sized for the files it will be offered and
// freed with the object.
#pragma once

#include <cstddef>

#include "vesk_native.h"

namespace vesk::cli {

class Table {
public:
    /// A table with room for `files` fingerprints at a low load; get() is
    /// null when the library cannot allocate it.
    explicit Table(std::size_t files);
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { dedup_destroy(table_); }

    DedupTable* get() const { return table_; }

private:
    DedupTable* table_;
};

} // namespace vesk::cli
