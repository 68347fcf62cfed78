// The services a session uses when its starter supplies none: battery saves and state
// slots beside the game, the rewind history on its own thread, screenshots and recordings
// as files beside the game, and scripts on the Lua host.

#include <thread>

#include <fmt/format.h>

#include "emulator/rewind.hpp"
#include "emulator/saves.hpp"
#include "emulator/services.hpp"
#include "capture/capture.hpp"
#include "recorder/recorder.hpp"
#include "scripting/lua.hpp"
#include "worker/thread.hpp"

namespace kivrel::emulator {

namespace {

// The default clock: now() reads the monotonic steady_clock, and sleep() blocks the calling thread
// for the given span.
class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep(Nanos d) override { std::this_thread::sleep_for(d); }
};

// Adapts a recorder::Movie to the session's Recorder interface; it owns the movie through a
// unique_ptr, so the movie is destroyed with this object.
class FileRecorder final : public Recorder {
public:
    explicit FileRecorder(std::unique_ptr<recorder::Movie> movie) : movie_(std::move(movie)) {}

    std::filesystem::path path() const override { return movie_->path(); }

    bool push(const std::vector<emu_core::video::Frame>& screens,
              std::span<const emu_core::core::Sample> sound) override {
        return movie_->push(screens, sound);
    }

    // On failure the movie's error text becomes an Error with no causes; on success the movie's
    // count is passed through unchanged.
    emu_core::Result<uint64_t, Error> finish() override {
        auto done = movie_->finish();
        if (!done) return emu_core::err(Error(std::move(done.error())));
        return done.value();
    }

private:
    std::unique_ptr<recorder::Movie> movie_;
};

// Screenshots and recordings as files beside the game.
class FileMedia final : public Media {
public:
    // Composes and stamps the picture on the calling thread, then writes the file on a separate
    // "screenshot" thread so the caller never waits for the disk. The outcome reaches the UI as a
    // Failed or Notice event through the copied sink. Only a failure to start that thread is
    // returned here as an error.
    emu_core::Result<void, Error> screenshot(const std::filesystem::path& game,
                                             std::vector<emu_core::video::Frame> screens, uint32_t players,
                                             EventSink events) override {
        auto picture = capture::compose(screens, players);
        auto taken = capture::stamp();
        auto thread = worker::spawn_thread(
            "screenshot", [game, taken = std::move(taken), picture = std::move(picture), events = std::move(events)] {
                auto told = capture::save_screenshot(game, taken, picture);
                (void)events.send(told.failed ? Event::failed(std::move(told.text)) : Event::notice(std::move(told.text)));
            });
        if (!thread) return emu_core::err(Error(thread.error().message()));
        // Detached, so nothing joins it; the lambda holds its own copies of the game path, stamp,
        // picture and sink, so it outlives this call safely from the caller's side.
        thread.value().detach();
        return emu_core::ok;
    }

    // Starts the movie from the first screens and the chosen format; a start failure becomes an
    // Error carrying the recorder's message.
    emu_core::Result<std::unique_ptr<Recorder>, Error> record(const std::filesystem::path& game,
                                                              const std::vector<emu_core::video::Frame>& screens,
                                                              const RecordingFormat& format) override {
        auto movie = recorder::start(game, screens, format);
        if (!movie) return emu_core::err(Error(std::move(movie.error())));
        return std::unique_ptr<Recorder>(std::make_unique<FileRecorder>(std::move(movie.value())));
    }
};

}  // namespace

// These factories are what Emulator::start falls back on for each service left empty; the storage
// and rewind ones pass the error code of a failed start straight through.
std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }
emu_core::Result<std::unique_ptr<Storage>, std::error_code> default_storage(const Loaded& loaded) {
    auto made = saves::Saves::start(loaded);
    if (!made) return emu_core::err(made.error());
    return std::unique_ptr<Storage>(std::move(made.value()));
}
// The loaded game is ignored: the rewind thread starts the same way for every game.
emu_core::Result<std::unique_ptr<Rewind>, std::error_code> default_rewind(const Loaded&) {
    auto made = rewind_thread::RewindThread::start();
    if (!made) return emu_core::err(made.error());
    return std::unique_ptr<Rewind>(std::move(made.value()));
}
std::shared_ptr<Media> default_media() { return std::make_shared<FileMedia>(); }

scripting::Factory default_scripts() { return scripting::lua_scripts(); }

}  // namespace kivrel::emulator
