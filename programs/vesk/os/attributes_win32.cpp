// Windows: the attributes service. The copies keep the read-only attribute
// and times (the files service); nothing here is read or written.
#if defined(_WIN32)

#include "os/attributes.hpp"

namespace vesk::cli {

// Answers the attributes service with fixed results and no system call: reads succeed and find
// nothing, while writes fail with a reason.
const char* const attributes_not_kept = "security descriptors, alternate data streams, the sparse attribute";

bool system_attributes_can_be_kept() { return false; }

bool read_attributes(const NativePath&, bool, ExtendedAttributes& attributes, std::string&) {
    // Emptied so that a vector reused from an earlier entry does not pass on that entry's
    // attributes.
    attributes.clear();
    return true;
}

bool read_attributes(const HeldFolder&, const NativePath&, bool, ExtendedAttributes& attributes, std::string&) {
    attributes.clear();
    return true;
}

bool write_attribute(const NativePath&, const ExtendedAttribute&, bool& refused, std::string& problem) {
    // Marks the false result as a refusal by the system, not a failed write.
    refused = true;
    problem = "not kept on Windows";
    return false;
}

bool is_access_acl(const ExtendedAttribute&) { return false; }
bool is_acl(const ExtendedAttribute&) { return false; }
std::optional<std::uint32_t> owning_group_bits(const std::string&) { return std::nullopt; }

bool set_permissions(const NativePath&, std::uint32_t, std::string& problem) {
    problem = "not kept on Windows";
    return false;
}

bool data_runs(const NativePath&, std::uint64_t size, std::vector<DataRun>& runs, std::string&) {
    // One run covers the whole file: size 4096 gives {0, 4096}. Size 0 still gives one run, of
    // length 0, where POSIX gives none.
    runs.assign(1, {0, size});
    return true;
}

bool punch_holes(const NativePath&, std::uint64_t, const std::vector<DataRun>&, bool& unsupported, std::string&) {
    // Set together with a true result, so the caller must read this flag to learn that nothing was
    // punched.
    unsupported = true;
    return true;
}

} // namespace vesk::cli

#endif
