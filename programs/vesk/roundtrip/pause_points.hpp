// A test seam that ships: the run stops itself once at a named point when the
// environment variable VESK_TEST_PAUSE names that point, so that a test can
// change the source or look at DEST at a moment it knows, then let it go on.
// The variable is read once, before the run starts, into its settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::cli::roundtrip {

enum class PausePoint {
    none,
    parents,        // once DEST's missing parents are made, before DEST itself is
    listing,        // once the first SRC folder is listed, before any folder below it is opened
    pack,           // before packing
    restore,        // before the metadata is restored
    verify,         // before the metadata is compared
    copy_from_dest, // before the first duplicate is copied from DEST's copy
    streamed_copy,  // before the first large file is copied in chunks
    read,           // right after the first batch is read, before its files are checked
    compare,        // after the first batch is written, before its copies are compared
    staged,         // once the first file copied in chunks has its temporary, before its bytes
    reread,         // once the first file that shares its size and CRC-32 with an earlier one,
                    // and that one, are opened to be read again, before either is read
};

inline constexpr const char* pause_variable = "VESK_TEST_PAUSE";

/// The pause point that VESK_TEST_PAUSE names, taken out of the environment
/// (unset or empty: none); empty, with `value` set to it, when it names none.
std::optional<PausePoint> read_pause_point(std::string& value);

/// Every point's name, separated by ", ", for messages and the help.
std::string pause_point_names();

/// At `point`: when it is the run's `wanted` one and the run has not stopped
/// there before, says so on standard error, then stops until it is told to
/// go on. Safe from any thread; once per run, whichever thread comes first.
void pause_at(PausePoint wanted, PausePoint point);

} // namespace vesk::cli::roundtrip
