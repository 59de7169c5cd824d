// Whether the tool's error stream is a terminal, where a progress line may be drawn.
#pragma once

namespace vesk::cli {

/// True when stderr is a terminal.
bool stderr_is_terminal();

} // namespace vesk::cli
