// The interface's trace, for benchmarks and diagnosis: while VELKOR_UI_TRACE is in the environment
// (whatever its value), a few moments of the window are written to the standard output, one line
// each, starting "ui-trace ", as they happen: today, the newest row of the console's conversation
// each time a paint shows a different one. Off, a trace point costs one test of a flag read once.
#pragma once

#include <string_view>

namespace velkor::ui {

bool uiTraceEnabled();
// Writes "ui-trace <line>" and a line feed, flushed at once; nothing while tracing is off.
void uiTrace(std::string_view line);

}  // namespace velkor::ui
