// The duplicates among files read without the table's lookups (so that one
// class's batches can be read on several threads at once), found afterwards in
// listing order. Equal contents have equal sizes and equal CRC-32s, so a file
// whose size and CRC-32 no earlier file of its class had is no duplicate; only
// a file that shares them with an earlier one is looked up in the class's
// table, through check_large_file_dedup, after the earlier one, its key's
// first file, is registered there. The table then finds what it would have
// found had every file been looked up as it was read, the first copy of each
// contents still the file listed first, at the cost of reading again the
// files that share a size and CRC-32: duplicates, in all but rare cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vesk::cli {
class ListedFile;
}

namespace vesk::cli::roundtrip {

struct Plan;
struct PackingClass;

class InOrderDedup {
public:
    InOrderDedup(const Plan& plan, const PackingClass& packing);

    /// For a file of the class read whole, nonempty and unchanged, with the
    /// CRC-32 `crc`, offered in listing order: the entry of its first copy when
    /// it is a duplicate; none when it is to be stored.
    std::optional<std::size_t> first_copy_of(std::size_t index, std::uint32_t crc);

private:
    struct Reread {
        bool read = false;      // handed to the library (a read that failed gives a CRC-32 of 0)
        bool duplicate = false; // the table held its contents already
        std::size_t first = 0;  // then under this entry
        std::uint32_t crc = 0;  // of the bytes read again
    };
    /// Opens an entry's source again, checked against the listing.
    bool open_again(std::size_t index, ListedFile& file);
    /// Reads the file again through the table, which registers it unless it
    /// holds its contents already.
    Reread reread(std::size_t index, const ListedFile& file);

    const Plan& plan_;
    const PackingClass& packing_;
    std::unordered_map<std::uint64_t, std::size_t> firsts_; // size and CRC-32: the first file of them
    // The entries registered (or offered) in the table: whether with the bytes
    // that were stored of them. An entry that changed before it was read again
    // is registered with other contents, and never taken as a first copy.
    std::unordered_map<std::size_t, bool> registered_;
};

} // namespace vesk::cli::roundtrip
