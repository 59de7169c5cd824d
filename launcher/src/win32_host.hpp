// The launcher's host on Windows: each method is the one Win32 call it stands for.
#pragma once

#if defined(_WIN32)

#include "launcher.hpp"

namespace vesk::launcher {

class Win32Host final : public LauncherHost {
public:
    bool path_exists(const WideChar* path) override;
    std::uint32_t search_path(const WideChar* file_name, WideChar* buffer, std::uint32_t buffer_length) override;
    std::uint32_t module_file_name(WideChar* buffer, std::uint32_t buffer_length) override;
    void remove_file_spec(WideChar* path) override;
    bool create_process(WideChar* command_line) override;
    void show_error(const WideChar* text, const WideChar* caption) override;
};

} // namespace vesk::launcher

#endif
