// vesk roundtrip SRC... DEST: its options and help, and its phases in turn,
// as the index in roundtrip.hpp lists them.
#include <algorithm>

#include <charconv>
#include <string>

#include "console.hpp"
#include "options.hpp"
#include "os/process.hpp"
#include "roundtrip/interrupts.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"

namespace vesk::cli {
namespace {

using roundtrip::command;

/// `bytes` in MiB, as the help states the limits.
std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

/// The help, its figures from the constants that the run uses.
std::string help_text() {
    using roundtrip::Settings;
    // Adjacent literals join before any + applies, so only the pieces around a computed figure
    // need one. The figures follow the constants: 24 batch sizes, 384 MiB, 16 batch sizes, 128 MiB
    // and a default of 16M as they stand. The line breaks are set by hand, so a constant that
    // prints wider shifts its line.
    return "usage: vesk roundtrip [-q] [--batch-size=BYTES] [--] SRC... DEST\n"
           "Packs every file of each SRC folder in batches as an archive would (duplicates\n"
           "left out, PE images through the branch filter), writes them all back into DEST,\n"
           "which must be new or empty and must not lie inside a SRC, and compares DEST with\n"
           "SRC: each file's bytes, permission bits (on Windows the read-only attribute) and\n"
           "modification time, the same of each folder, hard links as links to one file,\n"
           "and symbolic links, never followed, as links with the same target (on Windows\n"
           "they are reported, not recreated). Devices, pipes and sockets are counted, not\n"
           "packed. With one SRC, DEST becomes its copy; with several, each SRC becomes a\n"
           "folder of DEST. Packing, writing and comparing overlap, batch by batch; the\n"
           "batches alive at once hold at most " + std::to_string(Settings::budget_batches) +
           " batch sizes (at most " + mebibytes(Settings::budget_cap) + ", or one\n"
           "batch when a batch is larger) between them. A file larger than a batch is\n"
           "read in a batch of its own; one larger than " + std::to_string(Settings::own_batch_batches) +
           " batch sizes or " + mebibytes(Settings::own_batch_cap) + " is\n"
           "copied in chunks, checked by its CRC-32 before it takes its name, and\n"
           "skips the branch filter. Prints a summary whose last line says what came\n"
           "back and what was compared.\n"
           "\n"
           "Run by root (or with CAP_CHOWN), it also restores and compares each entry's\n"
           "owner and group. A copy whose owner or group is not the source's (any other\n"
           "run, or a chown that failed) gets no set-user-ID or set-group-ID bit, as with\n"
           "cp -p. Each file is read only if it is still the file listed, reached without\n"
           "following a link. Until the compare has ended DEST is private (mode 0700, the\n"
           "running user's), then it takes its own owner, mode and time. A DEST that\n"
           "another user owns, or that lies in a folder others can write, is refused; a\n"
           "sticky folder such as /tmp is allowed when the run makes DEST in it. DEST and\n"
           "its missing parents are made before anything is read, and DEST is locked: a\n"
           "second run into it ends at once.\n"
           "\n"
           "It also keeps and compares each entry's POSIX ACLs (a folder's default ACL\n"
           "too) and extended attributes: user.* always, trusted.* and security.* when\n"
           "run by root (or with CAP_SYS_ADMIN), as cp -a does. One that DEST refuses is\n"
           "reported, never dropped silently; where an ACL is refused, the copy's group\n"
           "bits are its owning-group entry's, never its mask's, so the copy grants no\n"
           "more than the source. A symbolic link's own attributes are kept where the\n"
           "system sets them on a link, else left and counted. A file with holes (fewer\n"
           "blocks than its size) keeps them: one copied in chunks skips them; one\n"
           "written from a batch is written whole, checked, and has the holes punched in\n"
           "before the compare, so it needs its whole size in DEST for a moment. A DEST\n"
           "that keeps no holes gets whole files, counted in the summary. Windows keeps\n"
           "the read-only attribute and the times, not the security descriptors,\n"
           "alternate data streams or sparse attribute (the summary says so).\n"
           "\n"
           "Interrupted (SIGINT, SIGTERM, SIGHUP; not on Windows), it removes its\n"
           "temporary files, keeps the files already written, says that DEST holds a\n"
           "partial copy, and ends by that signal. DEST then stays private (mode 0700, the\n"
           "running user's), as it may hold private files: remove it or copy again.\n"
           "\n"
           "  -q, --quiet           draw no progress line (drawn only when stderr is a\n"
           "                        terminal)\n"
           "  --batch-size=BYTES    the batch's size: a number, with K, M or G for KiB,\n"
           "                        MiB or GiB, from 1K to 1G (default " +
           std::to_string(Settings::default_batch_bytes >> 20) + "M)\n"
           "  -h, --help            show this help\n"
           "  --                    ends the options\n"
           "\n"
           "Environment:\n"
           "  VESK_TEST_PAUSE=POINT for the tests: once at POINT the run says so on stderr,\n"
           "                        then stops itself (SIGSTOP) until it gets SIGCONT (not\n"
           "                        on Windows). POINT is one of\n"
           "                        " + roundtrip::pause_point_names() + ";\n"
           "                        any other is a wrong command line. The variable is\n"
           "                        not passed on to other programs.\n"
           "  VESK_TEST_READERS=N   for the tests: N threads in all read the packed batches\n"
           "                        (1 to 16), however many processors the run may use;\n"
           "                        not passed on either.\n"
           "\n"
           "Exit status: 0 when every file, folder and link came back identical, 1 when\n"
           "some did not (each is reported), 2 on a wrong command line: a missing operand,\n"
           "a SRC that is not a folder, DEST not empty, inside a SRC or where another user\n"
           "can reach it, DEST in use by another run, or an unknown VESK_TEST_PAUSE or\n"
           "VESK_TEST_READERS.\n";
}

/// A value of the environment as typed, but never a control character.
std::string shown_as_typed(std::string value) {
    // Works byte by byte on its own copy of the value: a character of several UTF-8 bytes becomes
    // as many question marks.
    for (char& c : value) {
        // Keeps space to tilde. Bytes from 0x80 up fail one of the two tests whether char is
        // signed or not, and DEL, 0x7f, lies just above the tilde.
        c = c >= ' ' && c <= '~' ? c : '?';
    }
    return value;
}

/// A test seam: how many threads read the packed batches, whatever the
/// processors, so that every way of packing runs on any machine.
constexpr const char* readers_variable = "VESK_TEST_READERS";

/// A VESK_TEST_READERS value: digits alone, from 1 to 16.
std::optional<std::size_t> reader_count(const std::string& text) {
    std::size_t number = 0;
    const char* const end = text.data() + text.size();
    // from_chars skips no leading space and takes no minus sign for an unsigned type. Text without
    // a digit in front, the empty one included, comes back as an error, and so does a number too
    // large for size_t.
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The whole text must be used up: "8" gives 8, while "8x" stops before the x and is refused.
    // Zero is refused too, because in Settings::readers it means that the count follows the
    // processors.
    if (error != std::errc() || stop != end || text[0] == '+' || number < 1 || number > 16) {
        return std::nullopt;
    }
    return number;
}

/// A --batch-size value: digits and an optional K, M or G, from 1 KiB to 1 GiB.
std::optional<std::uint64_t> batch_size(const std::string& text) {
    std::uint64_t number = 0;
    const char* const end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, number);
    // At most one character may follow the digits: "16M" leaves one, "16MB" leaves two and is
    // refused. A number too large for 64 bits is refused here by its error.
    if (error != std::errc() || rest == text.data() || end - rest > 1) {
        return std::nullopt;
    }
    // B stands for a plain count of bytes, so a number without a suffix takes the same path as the
    // others with a shift of 0.
    const char unit = rest == end ? 'B' : *rest;
    // The shift is the unit's power of two, in either case of the letter; -1 marks a letter that
    // is no unit.
    const int shift = unit == 'B' ? 0 : unit == 'K' || unit == 'k' ? 10 : unit == 'M' || unit == 'm' ? 20
                    : unit == 'G' || unit == 'g' ? 30 : -1;
    // The negative shift must be ruled out first, as shifting by it is undefined. The limit is
    // brought down to the unit instead of the number up to bytes, so nothing can overflow: for M
    // it is 1024, so "1024M" passes and "1025M" does not.
    if (shift < 0 || number > (std::uint64_t{1} << 30) >> shift) {
        return std::nullopt;
    }
    // "16M" gives 16 << 20, which is 16777216 bytes.
    const std::uint64_t bytes = number << shift;
    // The lower bound is tested on the bytes, whatever the unit: "1K" and "1024" pass, "1023" and
    // "0G" do not.
    return bytes >= 1024 ? std::optional(bytes) : std::nullopt;
}

} // namespace

// Reports and counts in one step, so a phase that calls this goes on with its next entry, as
// restore() does after a refused attribute. One call adds one failure.
void roundtrip::Tally::fail(const NativePath& path, std::string_view what) {
    report_error(command, path, what);
    ++failures;
}

// For a problem that no single path stands for: one message is printed, but `count` failures are
// added, so the total can exceed the number of lines reported.
void roundtrip::Tally::fail(std::string_view what, std::size_t count) {
    report_error(command, what);
    failures += count;
}

// Every refusal of the command line comes before plan(), so a wrong one leaves DEST untouched. The
// checks run in turn and the first that fails ends the run, so only one problem is reported at a
// time.
int run_roundtrip(const Arguments& arguments) {
    bool quiet = false;
    std::string batch_text;
    bool batch_given = false;
    // Both tables hold pointers to the locals above, through which the parsed values come back;
    // those locals must outlive the call.
    const FlagOption options[] = {{"quiet", 'q', &quiet}};
    const ValueOption values[] = {{"batch-size", &batch_text, &batch_given}};
    const CommandLine line = read_command_line(command, arguments, options, values);
    if (line.outcome == CommandLine::Outcome::usage) {
        return exit_usage;
    }
    // Help is answered before the environment and the operands are looked at, so it works without
    // SRC or DEST and with a wrong VESK_TEST_PAUSE.
    if (line.outcome == CommandLine::Outcome::help) {
        print_out(help_text());
        return exit_ok;
    }
    roundtrip::Settings settings;
    // The flag decides, not the text: an empty value that was given goes to batch_size() and is
    // refused there, while an absent option leaves the default.
    if (batch_given) {
        const auto bytes = batch_size(batch_text);
        if (!bytes) {
            report_usage_error(command, "--batch-size takes a size from 1K to 1G, not '" + batch_text + "'");
            return exit_usage;
        }
        settings.batch_bytes = *bytes;
    }
    std::string pause_value;
    // An empty result means a value that names no point, not an unset variable; `pause_value` then
    // holds the text for the message.
    if (const auto pause = roundtrip::read_pause_point(pause_value)) {
        settings.pause = *pause;
    } else {
        report_usage_error(command, std::string(roundtrip::pause_variable) + " names no pause point: '" +
                                        shown_as_typed(pause_value) + "' (it takes " +
                                        roundtrip::pause_point_names() + ")");
        return exit_usage;
    }
    // Unset and empty are treated alike: `readers` stays 0 and the processors decide.
    const std::string readers_value = take_environment_variable(readers_variable).value_or(std::string());
    if (!readers_value.empty()) {
        const auto readers = reader_count(readers_value);
        if (!readers) {
            report_usage_error(command, std::string(readers_variable) + " takes a number from 1 to 16, not '" +
                                            shown_as_typed(readers_value) + "'");
            return exit_usage;
        }
        settings.readers = *readers;
    }
    // Two operands are the least: one SRC and DEST. This also makes the end() - 1 below valid and
    // leaves at least one source.
    if (line.operands.size() < 2) {
        report_usage_error(command, line.operands.empty() ? "no SRC and DEST given" : "no DEST given");
        return exit_usage;
    }
    if (std::any_of(line.operands.begin(), line.operands.end(), [](const NativePath& name) { return name.empty(); })) {
        report_usage_error(command, "an operand is empty");
        return exit_usage;
    }
    if (quiet) {
        silence_progress();
    }
    // The last operand is DEST and all before it are sources, in the order typed.
    const std::vector<NativePath> sources(line.operands.begin(), line.operands.end() - 1);
    roundtrip::InterruptWatch interrupts; // before any thread of the run is started
    // DEST is named before plan(), which makes and locks it. Being declared ahead of the plan and
    // the outcomes, the watch is also destroyed after them.
    interrupts.name_destination(line.operands.back());
    roundtrip::Plan planned;
    planned.settings = settings;
    roundtrip::Tally tally;
    // The test is whether a code is there, not its value: a code of 0 would end the run as well.
    // No summary is printed on this way out.
    if (const auto code = roundtrip::plan(planned, tally, sources, line.operands.back())) {
        return *code;
    }
    const roundtrip::Plan& plan = planned; // no phase after plan() changes it
    // Built only once the plan is complete, because its records are found by the plan's own
    // indices: entry i of the plan has its outcome at entries[i], and folder k its permissions at
    // folder_permissions[k].
    roundtrip::Outcomes outcomes(plan);
    // Called on every run; it is given the chosen point and the point reached here. By now DEST is
    // made and locked, but no file has been copied.
    roundtrip::pause_at(plan.settings.pause, roundtrip::PausePoint::pack);
    roundtrip::copy_files(plan, outcomes, tally);
    // A hard link is made to the copy of its first name, so the copies must be written before
    // this.
    roundtrip::make_links(plan, outcomes, tally);
    roundtrip::pause_at(plan.settings.pause, roundtrip::PausePoint::restore);
    // Must follow the links: making one changes its folder's modification time, and the links made
    // have metadata of their own to be set.
    roundtrip::restore(plan, outcomes, tally);
    roundtrip::pause_at(plan.settings.pause, roundtrip::PausePoint::verify);
    // Runs while DEST is still private and leaves DEST's own metadata out, since that is not final
    // yet.
    roundtrip::verify(plan, outcomes, tally);
    // Nothing may be made directly in DEST after this, as it would change the modification time
    // just given to it.
    roundtrip::release_destination(plan, outcomes, tally);
    // Cannot be merged into verify() above: until the release DEST has its private mode, which
    // need not be its source's.
    roundtrip::verify_destination(plan, outcomes, tally);
    return roundtrip::summarise(plan, outcomes, tally);
}

} // namespace vesk::cli
