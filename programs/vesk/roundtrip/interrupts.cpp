#include "roundtrip/interrupts.hpp"

#include <string>

#include "console.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// How long the thread waits at a time before it looks whether the run has ended.
constexpr int wait_milliseconds = 50;

} // namespace

InterruptWatch::InterruptWatch() {
    if (!interrupts_can_be_waited_for) {
        return;
    }
    hold_back_interrupts();
    if (!thread_.start([this] { watch(); })) {
        let_interrupts_through(); // nobody would take them: they end the run as before
    }
}

InterruptWatch::~InterruptWatch() {
    done_ = true;
    thread_.join();
}

void InterruptWatch::name_destination(const NativePath& destination) {
    const std::lock_guard<std::mutex> hold(lock_);
    destination_ = destination;
}

void InterruptWatch::watch() {
    while (!done_) {
        const int signal = wait_for_interrupt(wait_milliseconds);
        if (signal == 0) {
            continue;
        }
        abandon_staged_files();
        NativePath destination;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            destination = destination_;
        }
        report_error(command, destination.empty()
                                  ? std::string("interrupted")
                                  : "interrupted: " + shell_quoted(destination) + " holds a partial copy");
        end_by_signal(signal);
    }
}

} // namespace vesk::cli::roundtrip
