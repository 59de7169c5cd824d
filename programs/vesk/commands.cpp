/*
 * Holds the one table that ties each command word to the function that runs it and to its usage
 * text.
 */
#include "commands.hpp"

#include "crc/crc.hpp"
#include "dups/dups.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli {

std::span<const Command> commands() {
    // Static storage keeps the returned span valid after the call ends.
    static constexpr Command table[] = {
        {"crc", run_crc, "FILE...", "print the CRC-32 of each file"},
        {"dups", run_dups, "[OPTION]... DIR...", "print the groups of files with the same contents"},
        {"roundtrip", run_roundtrip, "[OPTION]... SRC... DEST",
         "pack every file of SRC, write it all back into DEST\n(new or empty), compare and print a summary"},
    };
    return table;
}

} // namespace vesk::cli
