/*
 * Turns the environment's text into a pause point and stops the process when a run reaches it. One
 * table of names serves the parsing, the list for messages and the report on stopping.
 */
#include "roundtrip/pause_points.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "console.hpp"
#include "os/process.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

// `none` is left out, so the text "none" matches nothing and is refused, while an unset variable
// gives PausePoint::none. The size must match the rows: a spare one would list an empty name.
constexpr std::array<std::pair<PausePoint, std::string_view>, 11> names{{
    {PausePoint::parents, "parents"},
    {PausePoint::listing, "listing"},
    {PausePoint::pack, "pack"},
    {PausePoint::restore, "restore"},
    {PausePoint::verify, "verify"},
    {PausePoint::copy_from_dest, "copy-from-dest"},
    {PausePoint::streamed_copy, "streamed-copy"},
    {PausePoint::read, "read"},
    {PausePoint::compare, "compare"},
    {PausePoint::staged, "staged"},
    {PausePoint::reread, "reread"},
}};

std::string_view name_of(PausePoint point) {
    for (const auto& [each, name] : names) {
        if (each == point) {
            return name;
        }
    }
    return "none";
}

} // namespace

std::optional<PausePoint> read_pause_point(std::string& value) {
    value = take_environment_variable(pause_variable).value_or(std::string());
    if (value.empty()) {
        return PausePoint::none;
    }
    for (const auto& [point, name] : names) {
        if (value == name) {
            return point;
        }
    }
    return std::nullopt;
}

std::string pause_point_names() {
    std::string text;
    for (const auto& [point, name] : names) {
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

void pause_at(PausePoint wanted, PausePoint point) {
    static std::atomic<bool> paused{false};
    // The exchange comes last so that other points don't use up the single stop: with `wanted`
    // verify, a call at pack returns earlier and leaves the flag false. Of two threads arriving
    // together, one gets false back and stops.
    if (point != wanted || wanted == PausePoint::none || !can_stop_itself || paused.exchange(true)) {
        return;
    }
    report_error(command, "paused at " + std::string(name_of(point)) + " (" + pause_variable +
                              "); SIGCONT lets it go on");
    stop_until_continued();
}

} // namespace vesk::cli::roundtrip
