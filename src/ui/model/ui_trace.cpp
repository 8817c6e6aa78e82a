/*
 * Traces the interface to standard output when the environment asks for it, building each line
 * whole and flushing it under one lock so that concurrent callers cannot interleave.
 */
#include "ui/model/ui_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace velkor::ui {

bool uiTraceEnabled() {
    static const bool enabled = std::getenv("VELKOR_UI_TRACE") != nullptr;
    return enabled;
}

void uiTrace(std::string_view line) {
    if (!uiTraceEnabled()) return;
    static std::mutex mutex;
    std::string text = "ui-trace ";
    text.append(line);
    text += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velkor::ui
