#pragma once
// Ctrl-C for the guide tool: a thread that waits for SIGINT and SIGTERM and runs a handler once.

#include <functional>

namespace guide_tool {

// Blocks the two signals in every thread started afterwards and handles them on a thread of its own.
void on_interrupt(std::function<void()> handler);

}  // namespace guide_tool
