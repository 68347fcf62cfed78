// The services a session uses when its starter supplies none: battery saves and state
// slots beside the game, the rewind history on its own thread, captures beside the game,
// and scripts on the Lua host.

#include <thread>

#include <fmt/format.h>

#include "emulator/rewind.hpp"
#include "emulator/saves.hpp"
#include "emulator/services.hpp"
#include "recorder/recorder.hpp"
#include "scripting/lua.hpp"

namespace kivrel::emulator {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep(Nanos d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }
emu_core::Result<std::unique_ptr<Storage>, std::error_code> default_storage(const Loaded& loaded) {
    auto made = saves::Saves::start(loaded);
    if (!made) return emu_core::err(made.error());
    return std::unique_ptr<Storage>(std::move(made.value()));
}
emu_core::Result<std::unique_ptr<Rewind>, std::error_code> default_rewind(const Loaded&) {
    auto made = rewind_thread::RewindThread::start();
    if (!made) return emu_core::err(made.error());
    return std::unique_ptr<Rewind>(std::move(made.value()));
}
std::shared_ptr<Media> default_media() { return recorder::files(); }

scripting::Factory default_scripts() { return scripting::lua_scripts(); }

}  // namespace kivrel::emulator
