// The test seams as the shipped library has them: every query a constant
// "off", no setter and no fixed-random filler, so nothing that ships can turn
// one on. The static library that the tests link takes test_seams.cpp in its
// place; the queries are out of line, so no other object is built twice.
#include "platform.hpp"

namespace vesk::platform::test_seams {

bool pool_refuses() noexcept { return false; }
bool writes_fail() noexcept { return false; }
bool random_fails() noexcept { return false; }
bool fill_fixed_random(void*, std::size_t) noexcept { return false; }

} // namespace vesk::platform::test_seams
