/*
 * Gives the tests scratch folders, whole-file reads and writes, repeatable bytes and, on POSIX, a
 * bounded wait for a child process. The file helpers throw when a file cannot be opened or read in
 * full, so a test stops there instead of comparing partial data. Cleaning up a folder ignores
 * errors, and the child wait reports trouble through its return value.
 */
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#define vesk_getpid _getpid
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#define vesk_getpid getpid
#endif

namespace vesk::test {

PathString to_path_string(const std::filesystem::path& path) {
#if defined(_WIN32)
    return path.wstring();
#else
    return path.u16string();
#endif
}

TempDir::TempDir() {
    static std::atomic<unsigned> serial{0};
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("vesk-test-" + std::to_string(vesk_getpid()) + "-" + std::to_string(serial++) +
                                 "-" + std::to_string(entropy() % 100000));
        // False means that the name already exists: such a folder is not adopted, and the next
        // serial and random number are tried. Other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // Without the error_code a failed removal would throw out of a destructor and end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // One read of the whole size: the test corpus holds hundreds of MiB.
    Bytes bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) {
        // The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform.
        byte = static_cast<std::uint8_t>(generator() >> 24);
    }
    return bytes;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

#if !defined(_WIN32)
int wait_for_child(int child, unsigned seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        // With WNOHANG, 0 means still running, and the loop goes on to the deadline.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    // Reaps the killed child, so that no zombie is left.
    return waitpid(child, &status, 0) == child ? status : -1;
}
#endif

} // namespace vesk::test
