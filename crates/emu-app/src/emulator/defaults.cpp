// The services a session uses when its starter supplies none: battery saves and state
// slots beside the game, and the rewind history on its own thread.

#include <thread>

#include <fmt/format.h>

#include "emulator/rewind.hpp"
#include "emulator/saves.hpp"
#include "emulator/services.hpp"

namespace kivrel::emulator {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep(Nanos d) override { std::this_thread::sleep_for(d); }
};

class NoMedia final : public Media {
public:
    emu_core::Result<void, Error> screenshot(const std::filesystem::path&, std::vector<emu_core::video::Frame>,
                                             uint32_t, EventSink) override {
        return emu_core::err(Error("this build cannot write pictures"));
    }
    emu_core::Result<std::unique_ptr<Recorder>, Error> record(const std::filesystem::path&,
                                                              const std::vector<emu_core::video::Frame>&,
                                                              const RecordingFormat&) override {
        return emu_core::err(Error("this build cannot write movies"));
    }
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
std::shared_ptr<Media> default_media() { return std::make_shared<NoMedia>(); }

scripting::Factory default_scripts() {
    return [](const std::string&, const std::string&)
               -> emu_core::Result<std::unique_ptr<scripting::Script>, std::string> {
        return emu_core::err(std::string("this build cannot run scripts"));
    };
}

}  // namespace kivrel::emulator
