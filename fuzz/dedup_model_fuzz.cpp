// The dedup table against a plain map of contents. Each input makes a table of
// 1 to 16 slots, so that it fills, and offers it files through batch_read_files
// and check_large_file_dedup. The model: different bytes are never a duplicate;
// bytes that came back as new under an id of 0 or more while the table still
// had a free slot are found again under that id by both calls; bytes first
// offered once the table may have been full may come back as new again, but
// never under a wrong id. The table's key is fixed through the platform's test
// seam, so a crash reproduces from its input alone.
//
// Input: one byte for the slot count, then operations until the input ends:
// an operation byte (low two bits 3: one large-file check; else a batch of 1 to
// 8 files), then two bytes per file: length (high bit: a negative id; exactly 0x7F: a
// file just over one 1 MiB read) and the byte its pattern starts from; for a
// batch, a length with bit 6 set and a nonzero pattern byte skips the lookup.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dedup.hpp"
#include "platform/platform.hpp"
#include "vesk_native.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t max_operations = 48;
constexpr std::uint32_t max_batch_files = 8;
/// Crosses the large-file path's 1 MiB reads, so that its chunked fingerprint
/// meets the batch reader's one-pass one on the same bytes.
constexpr std::size_t over_one_read = (std::size_t{1} << 20) + 13;

std::filesystem::path scratch;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "dedup model: %s\n", what);
    std::abort();
}

std::u16string utf16(const std::filesystem::path& path) { return path.u16string(); }

void put_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) violated("cannot write a scratch file");
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
    bool empty() const { return at_ == end_; }
    std::uint8_t next() { return at_ == end_ ? 0 : *at_++; }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

/// One file to offer: its bytes, its id, whether it is looked up.
struct Offer {
    Bytes bytes;
    std::int32_t id;
    bool lookup;
};

/// What the table must have done, from every answer it gave so far.
class Model {
public:
    explicit Model(std::uint64_t slots) : slots_(slots) {}

    /// Checks one answer (first < 0: new) for a looked-up file of nonzero size.
    void answer(const Offer& offer, std::int32_t first) {
        const auto known = first_.find(offer.bytes);
        if (first >= 0) {
            if (known == first_.end()) violated("a duplicate of bytes never offered");
            if (known->second.id != first) violated("a duplicate under another file's id");
            return;
        }
        if (known == first_.end()) {
            // Linear probing refuses only when every slot is taken.
            first_.emplace(offer.bytes, First{offer.id, new_answers_ < slots_});
            ++new_answers_;
            return;
        }
        if (known->second.stored && known->second.id >= 0) violated("stored bytes came back as new");
        ++new_answers_;
    }

private:
    struct First {
        std::int32_t id; // the id of the first offer that came back as new
        bool stored;     // the table had a free slot then
    };
    std::uint64_t slots_;
    std::uint64_t new_answers_ = 0;
    std::map<Bytes, First> first_;
};

Offer read_offer(Input& input, std::int32_t& next_id, bool in_batch) {
    const std::uint8_t length_byte = input.next();
    const std::uint8_t start = input.next();
    const std::size_t length = length_byte == 0x7F ? over_one_read : (length_byte & 0x3F);
    Offer offer{Bytes(length), 0, !(in_batch && (length_byte & 0x40) != 0 && start != 0)};
    for (std::size_t i = 0; i < length; ++i) {
        offer.bytes[i] = static_cast<std::uint8_t>(start + (i * 7) % 13);
    }
    const std::int32_t serial = next_id++;
    offer.id = (length_byte & 0x80) != 0 ? -serial - 1 : serial;
    return offer;
}

void check_large(DedupTable* table, Model& model, const Offer& offer) {
    const auto path = scratch / "large";
    put_file(path, offer.bytes);
    const std::u16string native = utf16(path);
    std::uint32_t crc = 1;
    std::int32_t first = -2;
    const std::int32_t found =
        check_large_file_dedup(native.c_str(), offer.bytes.size(), offer.id, table, &crc, &first);
    if (offer.bytes.empty()) {
        if (found != 0 || crc != 0 || first != -1) violated("an empty file was looked up");
        return;
    }
    if (crc != fast_crc32(offer.bytes.data(), offer.bytes.size(), 0)) violated("large file: wrong CRC-32");
    if ((found == 1) != (first >= 0)) violated("large file: result and id disagree");
    model.answer(offer, first);
}

void read_batch(DedupTable* table, Model& model, const std::vector<Offer>& offers) {
    const auto count = static_cast<std::uint32_t>(offers.size());
    std::vector<std::u16string> paths;
    std::vector<const vesk_path_char*> path_pointers;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> lookups;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto path = scratch / ("f" + std::to_string(i));
        put_file(path, offers[i].bytes);
        paths.push_back(utf16(path));
        sizes.push_back(static_cast<std::uint32_t>(offers[i].bytes.size()));
        ids.push_back(offers[i].id);
        lookups.push_back(offers[i].lookup ? 1 : 0);
        total += offers[i].bytes.size();
    }
    for (const auto& path : paths) path_pointers.push_back(path.c_str());
    Bytes buffer(total);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicate_of(count);
    std::vector<std::uint8_t> status(count);
    const std::uint64_t packed =
        batch_read_files(path_pointers.data(), sizes.data(), ids.data(), lookups.data(), nullptr, count, table,
                         buffer.data(), buffer.size(), crcs.data(), duplicate_of.data(), status.data());

    Bytes expected_packed;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Offer& offer = offers[i];
        if (crcs[i] != fast_crc32(offer.bytes.data(), offer.bytes.size(), 0)) violated("batch: wrong CRC-32");
        if (status[i] == FILE_DUPLICATE) {
            if (!offer.lookup || offer.bytes.empty()) violated("batch: a duplicate that was not looked up");
            if (duplicate_of[i] < 0) violated("batch: a duplicate of no id");
            model.answer(offer, duplicate_of[i]);
            continue;
        }
        if (status[i] != FILE_STORED || duplicate_of[i] != -1) violated("batch: neither stored nor a duplicate");
        if (offer.lookup && !offer.bytes.empty()) model.answer(offer, -1);
        expected_packed.insert(expected_packed.end(), offer.bytes.begin(), offer.bytes.end());
    }
    if (packed != expected_packed.size() ||
        !std::equal(expected_packed.begin(), expected_packed.end(), buffer.begin())) {
        violated("batch: the packed bytes are not the stored files in order");
    }
}

void remove_scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vesk::platform::test_seams::set_random_fixed(true);
    std::string folder = (std::filesystem::temp_directory_path() / "vesk-fuzz-dedup-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) violated("cannot make a scratch folder");
    scratch = folder;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint64_t slots = std::uint64_t{1} << (input.next() % 5);
    DedupTable* table = dedup_create(vesk::min_requested_capacity);
    if (table == nullptr) violated("no table");
    // A smaller mask over the same zeroed slots: a table of `slots` slots.
    table->mask = static_cast<std::uint32_t>(slots - 1);
    Model model(slots);
    std::int32_t next_id = 0;
    for (std::size_t op = 0; op < max_operations && !input.empty(); ++op) {
        const std::uint8_t kind = input.next();
        if ((kind & 3) == 3) {
            check_large(table, model, read_offer(input, next_id, false));
            continue;
        }
        std::vector<Offer> offers;
        const std::uint32_t count = 1 + (kind >> 2) % max_batch_files;
        for (std::uint32_t i = 0; i < count; ++i) offers.push_back(read_offer(input, next_id, true));
        read_batch(table, model, offers);
    }
    dedup_destroy(table);
    return 0;
}
