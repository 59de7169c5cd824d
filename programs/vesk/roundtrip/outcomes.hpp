// What the phases made of each entry, link and folder of the plan, one record
// for each, in the plan's order. A record is written by one thread at a time:
// an entry's by the reader that hands its class's batches on, then its writer,
// then its compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/attributes.hpp"
#include "os/files.hpp"
#include "paths.hpp"
#include "roundtrip/plan.hpp"
#include "vesk_native.h"

namespace vesk::cli::roundtrip {

struct EntryOutcome {
    // What packing made of it.
    std::uint8_t status = FILE_NOT_READ;
    std::uint32_t crc = 0;
    std::int32_t first = -1;  // for a duplicate, the entry of its first copy
    std::size_t batch = 0;    // for a stored file, the batch that holds its bytes
    std::uint64_t offset = 0; // and where in that batch's packed bytes
    bool streamed = false;    // too large for a batch: copied in chunks instead
    // What writing made of it: its copy's metadata right after it was written,
    // which a later duplicate copied from it checks first.
    bool written = false;
    FileMetadata written_as{};
    bool contents_same = false; // its copy's bytes compared equal to the source's
};

/// The permission bits restore set, which the compare expects: the source's,
/// less any set-id bit that a copy not keeping its owner may not have.
using Permissions = std::uint32_t;

struct Outcomes {
    explicit Outcomes(const Plan& plan)
        : entries(plan.entries.size()), hard_link_made(plan.hard_links.size(), 0),
          symbolic_link_made(plan.symbolic_links.size(), 0) {
        for (const auto& entry : plan.entries) {
            entry_permissions.push_back(entry.metadata.permissions);
        }
        for (const auto& folder : plan.folders) {
            folder_permissions.push_back(folder.metadata ? folder.metadata->permissions : 0);
        }
        entry_attributes.resize(plan.entries.size());
        link_attributes.resize(plan.symbolic_links.size());
        folder_attributes.resize(plan.folders.size());
    }

    std::vector<EntryOutcome> entries;
    std::vector<Permissions> entry_permissions;
    std::vector<std::uint8_t> hard_link_made;
    std::vector<std::uint8_t> symbolic_link_made;
    std::vector<Permissions> folder_permissions;
    std::vector<NativePath> refused_folders; // not made: an entry made before answers to the name
    // The ACLs and extended attributes restore set on each copy, read from
    // its source, which the compare expects: a refused one is reported by
    // restore, so not expected again.
    std::vector<ExtendedAttributes> entry_attributes;
    std::vector<ExtendedAttributes> link_attributes;
    std::vector<ExtendedAttributes> folder_attributes;

    /// `metadata` with the permissions restore set in place of its own.
    static FileMetadata as_restored(FileMetadata metadata, Permissions permissions) {
        metadata.permissions = permissions;
        return metadata;
    }
};

} // namespace vesk::cli::roundtrip
