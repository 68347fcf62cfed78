#pragma once
// Named OS threads.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "emu_core/result.hpp"

namespace kivrel::worker {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut.
void name_this_thread(std::string_view name);
// Lowers the calling thread's nice level and shortens its timer slack, the Linux form of
// the user-interactive class; a refusal (no privilege) is ignored.
void raise_priority();

// Starts a thread that names itself and then runs `body`; the OS error when it cannot start.
template <class F>
emu_core::Result<std::thread, std::error_code> spawn_thread(std::string name, F&& body) {
    try {
        return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
            name_this_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        return emu_core::err(e.code());
    }
}

}  // namespace kivrel::worker
