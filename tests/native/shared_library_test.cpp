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

class SharedLibrary {
public:
    SharedLibrary() {
#if defined(_WIN32)
        // The DLL sits beside the test program.
        handle_ = LoadLibraryW(L"" VESK_NATIVE_NAME);
#else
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
    EXPECT_EQ(crc(reinterpret_cast<const std::uint8_t*>(digits), 9, 0), 0xCBF43926u);
}

TEST(SharedLibrary, InternalNamesAreNotExported) {
    SharedLibrary library;
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.find<void()>("ensure_crc_tables"), nullptr);
    EXPECT_EQ(library.find<void()>("_ZN4vesk17ensure_crc_tablesEv"), nullptr);
}

} // namespace
