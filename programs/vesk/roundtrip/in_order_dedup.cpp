#include "roundtrip/in_order_dedup.hpp"

#include <string>

#include "os/files.hpp"
#include "path_batch.hpp"
#include "roundtrip/pause_points.hpp"
#include "roundtrip/plan.hpp"
#include "vesk_native.h"

namespace vesk::cli::roundtrip {

InOrderDedup::InOrderDedup(const Plan& plan, const PackingClass& packing) : plan_(plan), packing_(packing) {}

bool InOrderDedup::open_again(std::size_t index, ListedFile& file) {
    // Opened as any source is, from its SRC's held folder and checked against
    // the listing. A file that cannot be had again is not looked up: it stays
    // stored, its bytes already read.
    const Entry& entry = plan_.entries[index];
    std::string problem;
    return file.open(plan_.sources[entry.root], entry.relative(), entry.metadata, problem) == ListedOpen::opened;
}

InOrderDedup::Reread InOrderDedup::reread(std::size_t index, const ListedFile& file) {
    Reread found;
    PathBatch path;
    if (!path.add(file.library_name())) {
        return found;
    }
    std::int32_t first = -1;
    found.duplicate = check_large_file_dedup(path.pointers()[0], plan_.entries[index].size,
                                             static_cast<std::int32_t>(index), packing_.table->get(), &found.crc,
                                             &first) == 1;
    found.read = true;
    found.first = static_cast<std::size_t>(first);
    return found;
}

std::optional<std::size_t> InOrderDedup::first_copy_of(std::size_t index, std::uint32_t crc) {
    const std::uint64_t key = plan_.entries[index].size << 32 | crc; // batch files are below 4 GiB
    const auto [seen, added] = firsts_.try_emplace(key, index);
    if (added) {
        return std::nullopt; // nothing earlier can have its contents
    }
    ListedFile file;
    if (!open_again(index, file)) {
        return std::nullopt;
    }
    auto first = registered_.find(seen->second);
    if (first == registered_.end()) {
        ListedFile first_file;
        const bool opened = open_again(seen->second, first_file);
        pause_at(plan_.settings.pause, PausePoint::reread);
        const Reread again = opened ? reread(seen->second, first_file) : Reread{};
        first = registered_.emplace(seen->second, again.read && !again.duplicate && again.crc == crc).first;
    }
    if (!first->second) {
        // Its first file is registered with other bytes than were stored, or
        // not at all: this file is the first of its key from here on.
        seen->second = index;
        return std::nullopt;
    }
    const Reread again = reread(index, file);
    if (!again.read) {
        return std::nullopt;
    }
    if (again.crc != crc) {
        registered_.emplace(index, false); // changed since its read: what the table holds of it is not what is stored
        return std::nullopt;
    }
    if (!again.duplicate) {
        registered_.emplace(index, true);
        return std::nullopt;
    }
    const auto earlier = registered_.find(again.first);
    if (earlier == registered_.end() || !earlier->second) {
        return std::nullopt;
    }
    return again.first;
}

} // namespace vesk::cli::roundtrip
