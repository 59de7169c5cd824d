// The launcher's entry point.
#include <windows.h>

#include "launcher.hpp"
#include "win32_host.hpp"

// Only lpCmdLine is read: the launcher's own show command is not passed on.
int WINAPI wWinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, PWSTR lpCmdLine, int /*nShowCmd*/) {
    vesk::launcher::Win32Host host;
    return vesk::launcher::run_launcher(host, lpCmdLine);
}
