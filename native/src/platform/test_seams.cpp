// The test seams that the tests turn on, each a flag behind its setter and
// its query (platform.hpp). Only the static library that the tests link holds
// this file; the shipped library links seams_off.cpp, whose queries are "off".
#include <atomic>

#include "platform.hpp"

namespace vesk::platform::test_seams {
namespace {
std::atomic<bool> refuse_pool{false};
std::atomic<bool> fail_writes{false};
std::atomic<bool> fail_random{false};
std::atomic<bool> fixed_random{false};
} // namespace

void set_pool_refuses(bool refuses) noexcept { refuse_pool.store(refuses); }
void set_writes_fail(bool fail) noexcept { fail_writes.store(fail); }
void set_random_fails(bool fail) noexcept { fail_random.store(fail); }
bool pool_refuses() noexcept { return refuse_pool.load(); }
bool writes_fail() noexcept { return fail_writes.load(); }
void set_random_fixed(bool fixed) noexcept { fixed_random.store(fixed); }
bool random_fails() noexcept { return fail_random.load(); }

bool fill_fixed_random(void* into, std::size_t size) noexcept {
    if (!fixed_random.load()) {
        return false;
    }
    auto* at = static_cast<unsigned char*>(into);
    for (std::size_t i = 0; i < size; ++i) {
        // The pattern restarts with every call: 5A, 7F, 10 and so on, repeating after 256 bytes.
        at[i] = static_cast<unsigned char>(0x5A ^ (i * 37));
    }
    return true;
}

} // namespace vesk::platform::test_seams
