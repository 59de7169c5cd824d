// The allocator hooks' one body, over a fake allocator: what the ledger holds
// after each call, above all after a realloc that fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>

#include "allocation_hooks.hpp"

namespace vesk::sweep {
namespace {

/// Two fixed blocks stand in for memory; the fake realloc moves a block to
/// the other one, or fails when told to.
alignas(16) unsigned char first_block[16];
alignas(16) unsigned char second_block[16];
bool realloc_fails = false;
int real_calls = 0;

void* fake_malloc(std::size_t) {
    ++real_calls;
    return first_block;
}
void* fake_calloc(std::size_t, std::size_t) {
    ++real_calls;
    return first_block;
}
void* fake_realloc(void* block, std::size_t size) {
    ++real_calls;
    if (realloc_fails || size == 0) {
        return nullptr;
    }
    return block == first_block ? second_block : first_block;
}
void fake_free(void*) { ++real_calls; }

constexpr RealAllocator fake{fake_malloc, fake_calloc, fake_realloc, fake_free};
void* const caller = &real_calls;

/// Whether `block` is among the ledger's live blocks.
bool live(AllocationLedger& ledger, void* block) {
    LiveBlock blocks[AllocationLedger::capacity];
    const std::size_t count = ledger.live(blocks, AllocationLedger::capacity);
    for (std::size_t i = 0; i < count; ++i) {
        if (blocks[i].block == block) {
            return true;
        }
    }
    return false;
}

class AllocationHooks : public ::testing::Test {
protected:
    void SetUp() override {
        realloc_fails = false;
        real_calls = 0;
        ledger.arm(-1);
        ASSERT_EQ(counted_malloc(ledger, fake, 16, caller), first_block);
    }
    AllocationLedger ledger;
};

TEST_F(AllocationHooks, AReallocThatFailsLeavesTheOldBlockLive) {
    realloc_fails = true;
    EXPECT_EQ(counted_realloc(ledger, fake, first_block, 32, caller), nullptr);
    EXPECT_TRUE(live(ledger, first_block)) << "the caller still holds it: a leak of it must be seen";
}

TEST_F(AllocationHooks, AReallocThatMovesStrikesOffTheOldBlockAndRecordsTheNew) {
    EXPECT_EQ(counted_realloc(ledger, fake, first_block, 32, caller), second_block);
    EXPECT_FALSE(live(ledger, first_block));
    EXPECT_TRUE(live(ledger, second_block));
}

TEST_F(AllocationHooks, AReallocToNothingFreesTheBlock) {
    EXPECT_EQ(counted_realloc(ledger, fake, first_block, 0, caller), nullptr);
    EXPECT_FALSE(live(ledger, first_block));
}

TEST_F(AllocationHooks, TheArmedCallFailsWithoutReachingTheAllocator) {
    counted_free(ledger, fake, first_block);
    EXPECT_FALSE(live(ledger, first_block));
    ledger.arm(1); // the second call from here fails
    const int calls = real_calls;
    EXPECT_EQ(counted_calloc(ledger, fake, 1, 16, caller), first_block);
    errno = 0;
    EXPECT_EQ(counted_realloc(ledger, fake, first_block, 32, caller), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(real_calls, calls + 1);
    EXPECT_TRUE(live(ledger, first_block));
    EXPECT_EQ(ledger.seen(), 2);
}

} // namespace
} // namespace vesk::sweep
