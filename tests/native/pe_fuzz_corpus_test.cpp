// Replays the PE filter's saved fuzz corpus with the fuzz target's own check,
// so that every target runs it, the Windows build under Wine included.
#include <gtest/gtest.h>

#include <filesystem>

#include "pe_bcj_property.hpp"
#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"

namespace {

TEST(PeBcjFuzzCorpus, EverySavedInputKeepsTheProperty) {
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(vesk::test::path_from_linux(VESK_PE_BCJ_CORPUS))) {
        SCOPED_TRACE(entry.path().string());
        const auto bytes = vesk::test::read_file(entry.path());
        EXPECT_EQ(vesk::fuzz::pe_bcj_property_violation(bytes.data(), bytes.size()), nullptr);
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}

} // namespace
