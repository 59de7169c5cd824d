// Loads the shared library by its file name and calls exports by name, as the
// interface process does.
#include <gtest/gtest.h>

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Holds one load of the library for the length of a test. The destructor unloads it, so a pointer
// from find must not be called once the object is gone.
class SharedLibrary {
public:
    SharedLibrary() {
#if defined(_WIN32)
        // The DLL sits beside the test program.
        handle_ = LoadLibraryW(L"" VESK_NATIVE_NAME);
#else
        // RTLD_NOW resolves the library's undefined symbols here, so a missing one shows as a null
        // handle and not at a later call. RTLD_LOCAL keeps its names out of the lookups of other
        // libraries.
        handle_ = dlopen(VESK_NATIVE_FILE, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~SharedLibrary() {
#if defined(_WIN32)
        if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
#else
        if (handle_ != nullptr) dlclose(handle_);
#endif
    }
    bool loaded() const { return handle_ != nullptr; }
    // Gives null when the library does not export the name. Function is a bare function type that
    // nothing compares with the export, so it must match the real signature.
    template <typename Function>
    Function* find(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
        return reinterpret_cast<Function*>(dlsym(handle_, name));
#endif
    }

private:
    void* handle_ = nullptr;
};

TEST(SharedLibrary, FastCrc32IsCalledByName) {
    SharedLibrary library;
    ASSERT_TRUE(library.loaded());
    using Crc = std::uint32_t(const std::uint8_t*, std::uint64_t, std::uint32_t);
    Crc* crc = library.find<Crc>("fast_crc32");
    ASSERT_NE(crc, nullptr);
    const char digits[] = "123456789";
    // The length 9 leaves out the literal's closing zero; 0xCBF43926 is the standard CRC-32 check
    // value for these nine digits.
    EXPECT_EQ(crc(reinterpret_cast<const std::uint8_t*>(digits), 9, 0), 0xCBF43926u);
}

TEST(SharedLibrary, FiltersAreCalledByName) {
    SharedLibrary library;
    ASSERT_TRUE(library.loaded());
    using Filter = void(std::uint8_t*, std::uint64_t, std::uint32_t);
    using PeFilter = std::int32_t(std::uint8_t*, std::uint64_t, std::int32_t);
    Filter* x86_forward = library.find<Filter>("bcj_x86_forward");
    Filter* x86_reverse = library.find<Filter>("bcj_x86_reverse");
    Filter* forward = library.find<Filter>("delta_forward");
    Filter* reverse = library.find<Filter>("delta_reverse");
    PeFilter* pe = library.find<PeFilter>("native_pe_bcj");
    ASSERT_TRUE(x86_forward && x86_reverse && forward && reverse && pe);

    // The E8 stands at position 1, so encoding adds 0x1000 + 1 + 5 = 0x1006, stored low byte first
    // as 06 10 00 00.
    std::uint8_t call[] = {0x00, 0xE8, 0x00, 0x00, 0x00, 0x00};
    x86_forward(call, sizeof call, 0x1000);
    EXPECT_EQ(call[2], 0x06);
    EXPECT_EQ(call[3], 0x10);
    x86_reverse(call, sizeof call, 0x1000);
    EXPECT_EQ(call[2], 0x00);
    // At distance 1 the forward filter leaves the differences 1, 2, 3; the reverse sums them back
    // to 1, 3, 6.
    std::uint8_t ramp[] = {1, 3, 6};
    forward(ramp, sizeof ramp, 1);
    EXPECT_EQ(ramp[2], 3);
    reverse(ramp, sizeof ramp, 1);
    EXPECT_EQ(ramp[2], 6);
    // The header offset at 0x3C reads as 0, where the bytes are MZ and not PE, so nothing is
    // converted.
    std::uint8_t not_an_image[64] = {'M', 'Z'};
    EXPECT_EQ(pe(not_an_image, sizeof not_an_image, 1), 0);
}

TEST(SharedLibrary, InternalNamesAreNotExported) {
    SharedLibrary library;
    // A library that failed to load would export nothing either, so the null results below mean
    // something only after this check.
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.find<void()>("ensure_crc_tables"), nullptr);
    // The same function as vesk::ensure_crc_tables() is spelled by the Itanium C++ ABI, which GCC
    // and Clang use on Linux.
    EXPECT_EQ(library.find<void()>("_ZN4vesk17ensure_crc_tablesEv"), nullptr);
}

} // namespace
