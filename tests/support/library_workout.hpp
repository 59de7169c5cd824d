// One pass over the library's file work in a folder of its own: folders made,
// a pooled batch written, read back through a dedup table, a large-file check.
// Used where the question is only "does the library still work here", such as
// in a child forked from a busy parent.
#pragma once

#include <filesystem>

namespace vesk::test {

/// What went wrong in a workout; `none` when every step gave what it must.
enum class WorkoutFault : int {
    none = 0,
    table_not_made = 10,
    folders_not_made,
    write_failed,
    files_differ,
    read_wrong,
    large_check_wrong,
};

/// Creates `folder`/a/b, writes 20 files there in one pooled batch (the last a
/// copy of the first), checks their bytes, reads them back through a new
/// DedupTable (the copy must come back as the first file's duplicate) and
/// checks the first with check_large_file_dedup. The number of `seed` varies
/// the bytes. Uses no GoogleTest assertion, so a forked child may call it.
WorkoutFault work_out_library(const std::filesystem::path& folder, unsigned seed);

} // namespace vesk::test
