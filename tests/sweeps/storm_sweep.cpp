// Concurrency storm: writer threads rewrite their own folders with pooled
// batch_write_files round after round while reader threads read the same files
// with batch_read_files, a SIGUSR1 storm (handler without SA_RESTART) hits
// every thread, and a forking thread starts children that each work the
// library out in a folder of their own (under an alarm) and exit. The first
// calls of the process race too: every thread's first fast_crc32.
//
// What must hold: a read gives a file whole, as the last or the new round wrote
// it, or FILE_NOT_READ when a writer held it; a writer that a reader held off
// gets WRITE_OPEN_FAILED and writes again; after each round every file holds
// that round's bytes; every child exits 0.
//
//   vesk_sweep_storm [--rounds N] [--writers N] [--readers N] [--files N] [--no-fork]
// --no-fork for the sanitizer builds: their allocators are not fork-safe, and
// ThreadSanitizer ends a child of a threaded parent that starts threads.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/library_workout.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::Bytes;
using vesk::test::PathString;

constexpr std::uint32_t file_size = 8192;
constexpr unsigned child_seconds = 20;
constexpr int max_write_attempts = 10000;

struct Settings {
    unsigned rounds = 150;
    unsigned writers = 4;
    unsigned readers = 2;
    unsigned files = 24; // at least 16, so that each batch goes to the pool
    bool fork_children = true;
};

std::atomic<long> signals_caught{0};
void count_signal(int) { signals_caught.fetch_add(1, std::memory_order_relaxed); }

/// The bytes of file `file` of writer `writer` in round `round`.
Bytes contents(unsigned writer, unsigned file, unsigned round) {
    return vesk::test::random_bytes(file_size, 1000003u * writer + 1009u * file + round);
}

/// A bitwise CRC-32, independent of the tables whose first build races.
std::uint32_t slow_crc32(const Bytes& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        c ^= b;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

/// One writer's folder: its paths and the round whose bytes it is writing.
struct Folder {
    std::vector<PathString> paths;
    std::vector<const vesk_path_char*> path_pointers;
    std::atomic<unsigned> round{0};
};

class Storm {
public:
    explicit Storm(const Settings& settings) : settings_(settings), folders_(settings.writers) {
        for (unsigned w = 0; w < settings.writers; ++w) {
            fs::create_directories(dir_ / ("w" + std::to_string(w)));
            for (unsigned f = 0; f < settings.files; ++f) {
                folders_[w].paths.push_back(vesk::test::to_path_string(dir_ / ("w" + std::to_string(w)) / ("f" + std::to_string(f))));
            }
            for (const auto& path : folders_[w].paths) folders_[w].path_pointers.push_back(path.c_str());
        }
    }

    bool race_first_crc_calls() {
        const Bytes bytes = vesk::test::random_bytes(100000, 77);
        const std::uint32_t expected = slow_crc32(bytes);
        std::atomic<int> waiting{static_cast<int>(threads_for_first_calls)};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threads_for_first_calls; ++t) {
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                if (fast_crc32(bytes.data(), bytes.size(), 0) != expected) wrong.fetch_add(1);
            });
        }
        for (auto& thread : threads) thread.join();
        return complain_if(wrong.load() != 0, "a first fast_crc32 call gave a wrong CRC-32");
    }

    bool run() {
        if (!race_first_crc_calls()) return false;
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: a waiting call returns EINTR
        sigaction(SIGUSR1, &action, nullptr);

        std::vector<std::thread> threads;
        std::vector<pthread_t> targets{pthread_self()};
        for (unsigned w = 0; w < settings_.writers; ++w) threads.emplace_back([this, w] { write_rounds(w); });
        for (unsigned r = 0; r < settings_.readers; ++r) threads.emplace_back([this, r] { read_until_done(r); });
        if (settings_.fork_children) threads.emplace_back([this] { fork_until_done(); });
        for (auto& thread : threads) targets.push_back(thread.native_handle());
        std::thread signaller([this, targets] { signal_until_done(targets); });

        {
            // A signal may wake the wait early; the condition is checked again.
            std::unique_lock<std::mutex> hold(writers_lock_);
            writers_finished_.wait(hold, [this] { return writers_done_ == settings_.writers; });
        }
        done_.store(true);
        for (auto& thread : threads) thread.join();
        signaller.join();
        signal(SIGUSR1, SIG_IGN);

        std::printf("  %u rounds x %u writers x %u files of %u bytes, %u readers: %ld batches read, "
                    "%ld writes held off by a reader\n",
                    settings_.rounds, settings_.writers, settings_.files, file_size, settings_.readers, reads_.load(),
                    held_off_.load());
        std::printf("  %ld SIGUSR1 caught, %ld children forked%s\n", signals_caught.load(), forks_.load(),
                    settings_.fork_children ? "" : " (forking thread off)");
        return failures_.load() == 0;
    }

private:
    static constexpr unsigned threads_for_first_calls = 8;

    bool complain_if(bool wrong, const std::string& what) {
        if (wrong) {
            failures_.fetch_add(1);
            std::printf("FAIL %s\n", what.c_str());
        }
        return !wrong;
    }

    void write_rounds(unsigned w) {
        Folder& folder = folders_[w];
        const std::vector<std::uint32_t> sizes(settings_.files, file_size);
        std::vector<std::uint64_t> offsets;
        for (unsigned f = 0; f < settings_.files; ++f) offsets.push_back(std::uint64_t{f} * file_size);
        for (unsigned round = 1; round <= settings_.rounds; ++round) {
            Bytes buffer;
            std::vector<std::uint32_t> crcs;
            for (unsigned f = 0; f < settings_.files; ++f) {
                const Bytes bytes = contents(w, f, round);
                buffer.insert(buffer.end(), bytes.begin(), bytes.end());
                crcs.push_back(slow_crc32(bytes));
            }
            folder.round.store(round);
            std::int32_t result = WRITE_OPEN_FAILED;
            std::int32_t failed_index = -1;
            for (int attempt = 0; attempt < max_write_attempts && result == WRITE_OPEN_FAILED; ++attempt) {
                if (attempt > 0) held_off_.fetch_add(1);
                result = batch_write_files(folder.path_pointers.data(), sizes.data(), offsets.data(), crcs.data(),
                                           nullptr, settings_.files, buffer.data(), &failed_index, nullptr);
            }
            if (!complain_if(result != WRITE_OK, "writer " + std::to_string(w) + " round " + std::to_string(round) +
                                                     ": result " + std::to_string(result) + " at file " +
                                                     std::to_string(failed_index))) {
                break;
            }
            for (unsigned f = 0; f < settings_.files; ++f) {
                const fs::path path = dir_ / ("w" + std::to_string(w)) / ("f" + std::to_string(f));
                complain_if(vesk::test::read_file(path) != contents(w, f, round),
                            "writer " + std::to_string(w) + " round " + std::to_string(round) + ": file " +
                                std::to_string(f) + " holds other bytes");
            }
        }
        {
            const std::lock_guard<std::mutex> hold(writers_lock_);
            ++writers_done_;
        }
        writers_finished_.notify_one();
    }

    /// Reads every writer's folder in turn; each file read must be whole and
    /// of the round being written or the one before.
    void read_until_done(unsigned r) {
        const std::vector<std::uint32_t> sizes(settings_.files, file_size);
        std::vector<std::int32_t> ids(settings_.files);
        for (unsigned f = 0; f < settings_.files; ++f) ids[f] = static_cast<std::int32_t>(f);
        const std::vector<std::uint8_t> lookups(settings_.files, 1);
        Bytes buffer(std::size_t{settings_.files} * file_size);
        std::vector<std::uint32_t> crcs(settings_.files);
        std::vector<std::int32_t> duplicate_of(settings_.files);
        std::vector<std::uint8_t> status(settings_.files);
        for (unsigned pass = r; !done_.load(); ++pass) {
            const unsigned w = pass % settings_.writers;
            Folder& folder = folders_[w];
            const unsigned round_after = folder.round.load();
            DedupTable* table = dedup_create(0);
            const std::uint64_t packed =
                batch_read_files(folder.path_pointers.data(), sizes.data(), ids.data(), lookups.data(), nullptr,
                                 settings_.files, table, buffer.data(), buffer.size(), crcs.data(),
                                 duplicate_of.data(), status.data());
            const unsigned round_before = folder.round.load();
            dedup_destroy(table);
            reads_.fetch_add(1);
            std::uint64_t at = 0;
            for (unsigned f = 0; f < settings_.files; ++f) {
                if (status[f] == FILE_NOT_READ) continue;
                bool known = false;
                for (unsigned round = round_after == 0 ? 0 : round_after - 1; round <= round_before && !known; ++round) {
                    known = round > 0 && std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                                    buffer.begin() + static_cast<std::ptrdiff_t>(at + file_size),
                                                    contents(w, f, round).begin());
                }
                if (!complain_if(status[f] != FILE_STORED || !known,
                                 "reader: file " + std::to_string(f) + " of writer " + std::to_string(w) +
                                     " came back with status " + std::to_string(status[f]) + " and other bytes")) {
                    return;
                }
                at += file_size;
            }
            complain_if(packed != at, "reader: the packed size is not the stored files'");
        }
    }

    void fork_until_done() {
        for (unsigned c = 0; !done_.load(); ++c) {
            const fs::path folder = dir_ / ("child" + std::to_string(c));
            const pid_t child = fork();
            if (child == 0) {
                alarm(child_seconds);
                _exit(static_cast<int>(vesk::test::work_out_library(folder, 5000 + c)));
            }
            if (!complain_if(child < 0, "fork failed")) return;
            forks_.fetch_add(1);
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            complain_if(!WIFEXITED(status) || WEXITSTATUS(status) != 0,
                        "child " + std::to_string(c) + ": wait status " + std::to_string(status));
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    void signal_until_done(const std::vector<pthread_t>& targets) {
        while (!done_.load()) {
            for (pthread_t target : targets) pthread_kill(target, SIGUSR1);
            kill(getpid(), SIGUSR1); // reaches some thread, the library's workers among them
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    Settings settings_;
    vesk::test::TempDir dir_;
    std::vector<Folder> folders_;
    std::atomic<bool> done_{false};
    std::mutex writers_lock_;
    std::condition_variable writers_finished_;
    unsigned writers_done_ = 0; // under writers_lock_
    std::atomic<long> reads_{0};
    std::atomic<long> held_off_{0};
    std::atomic<long> forks_{0};
    std::atomic<int> failures_{0};
};

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&] { return i + 1 < argc ? static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)) : 0u; };
        if (option == "--rounds") settings.rounds = value();
        else if (option == "--writers") settings.writers = value();
        else if (option == "--readers") settings.readers = value();
        else if (option == "--files") settings.files = value();
        else if (option == "--no-fork") settings.fork_children = false;
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (settings.writers == 0 || settings.files < 16) {
        std::fprintf(stderr, "at least one writer and 16 files\n");
        return 2;
    }
    Storm storm(settings);
    return storm.run() ? 0 : 1;
}
