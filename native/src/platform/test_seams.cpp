#include <atomic>

#include "platform.hpp"

namespace vesk::platform::test_seams {
namespace {
std::atomic<bool> refuse_pool{false};
std::atomic<bool> fail_writes{false};
std::atomic<bool> fail_random{false};
} // namespace

void set_pool_refuses(bool refuses) noexcept { refuse_pool.store(refuses); }
void set_writes_fail(bool fail) noexcept { fail_writes.store(fail); }
void set_random_fails(bool fail) noexcept { fail_random.store(fail); }
bool pool_refuses() noexcept { return refuse_pool.load(); }
bool writes_fail() noexcept { return fail_writes.load(); }
bool random_fails() noexcept { return fail_random.load(); }

} // namespace vesk::platform::test_seams
