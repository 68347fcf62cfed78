#pragma once
// What a session is started from, and the services its emulation thread reaches through
// small interfaces: the clock, battery saves and state slots, rewind history, screenshots
// and recordings, scripts, and the sound output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "audio/sink.hpp"
#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emulator/error.hpp"
#include "emulator/event.hpp"
#include "recorder/recorder.hpp"
#include "scripting/scripting.hpp"

namespace kivrel::emulator {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Save files a game keeps by itself (a 3DS title's save data, an RPG Maker game's save
// folders); none for the cartridge cores, whose battery saves the session keeps.
struct OwnSaves {
    std::function<std::vector<std::filesystem::path>()> files;
    // The save folders themselves, where the game keeps its saves in folders (a 3DS title).
    std::function<std::vector<std::filesystem::path>()> folders;
    explicit operator bool() const { return static_cast<bool>(files); }
};

// A game opened and ready to run.
struct Loaded {
    std::vector<std::filesystem::path> paths;  // what was opened, in order
    std::vector<std::filesystem::path> bases;  // one per path: the base its sibling files are named from
    // Installs the listener of a game whose sound runs by itself (an RPG Maker game).
    std::function<void(audio::LiveConsumer)> audio_tap;
    OwnSaves own_saves;
    uint32_t rom_identity = 0;
    std::unique_ptr<emu_core::Core> core;  // last, so it is dropped first
};

// The session's time: a steady clock and a sleep of at least the given duration.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual void sleep(Nanos d) = 0;
};

// What picking up the resume point came to.
enum class Resume : uint8_t { Nothing, Resumed, SavesChanged };

// Battery saves, state slots and the resume point.
class Storage {
public:
    virtual ~Storage() = default;
    virtual emu_core::Result<void, Error> save_state(emu_core::Core& core, uint8_t slot) = 0;
    virtual emu_core::Result<void, Error> load_state(emu_core::Core& core, uint8_t slot) = 0;
    // The state with its picture and saves record (after writing every battery save).
    virtual emu_core::Result<void, Error> save_checkpoint(emu_core::Core& core, uint8_t slot) = 0;
    virtual emu_core::Result<Resume, Error> load_checkpoint(emu_core::Core& core, uint8_t slot) = 0;
    // Hands every changed battery save to the writer.
    virtual void flush(emu_core::Core& core) = 0;
    // Battery-save writes are outstanding.
    virtual bool writing() const = 0;
    // Collects the writer's finished writes.
    virtual void take_written() = 0;
    // Writes every changed battery save and waits until all are on disk.
    virtual void write_all(emu_core::Core& core) = 0;
    // The warnings queued since the last call.
    struct Messages {
        std::vector<std::string> warnings;
    };
    virtual Messages take_messages() = 0;
};

// The rewind history.
class Rewind {
public:
    virtual ~Rewind() = default;
    virtual void clear() = 0;
    // Hands the core's current state to the history; false (nothing taken) while two
    // earlier snapshots are still being stored.
    virtual bool snapshot(emu_core::Core& core) = 0;
    // Loads the newest older state into the core; false when the history holds none.
    virtual bool step_back(emu_core::Core& core) = 0;
};

// A running video recording.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual std::filesystem::path path() const = 0;
    // Queues one frame's screens and sound, waiting while the recorder is behind; false
    // when the recorder has stopped.
    virtual bool push(const std::vector<emu_core::video::Frame>& screens,
                      std::span<const emu_core::core::Sample> sound) = 0;
    // Finishes the movie: its length in whole seconds, or what ended it.
    virtual emu_core::Result<uint64_t, Error> finish() = 0;
};

using RecordingFormat = recorder::Format;

// Screenshots and recordings beside the game.
class Media {
public:
    virtual ~Media() = default;
    // Starts a "screenshot" thread that saves the composed screens next to `game` and
    // tells the outcome through `events`; the error when the thread cannot start.
    virtual emu_core::Result<void, Error> screenshot(const std::filesystem::path& game,
                                                     std::vector<emu_core::video::Frame> screens,
                                                     uint32_t players, EventSink events) = 0;
    virtual emu_core::Result<std::unique_ptr<Recorder>, Error> record(
        const std::filesystem::path& game, const std::vector<emu_core::video::Frame>& screens,
        const RecordingFormat& format) = 0;
};

// Everything a session uses beside the game; empty members take the defaults below.
struct Services {
    std::unique_ptr<audio::AudioSink> audio;  // the sound output, when one could be opened
    std::function<void()> waker;               // wakes the UI after each event
    std::shared_ptr<Clock> clock;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<Rewind> rewind;
    std::shared_ptr<Media> media;
    scripting::Factory scripts;
};

// The defaults: a steady clock, and the storage, rewind history, media and script host
// of this build. Storage and rewind may start threads of their own; the OS error when
// one cannot start makes the session's start fail with it.
std::shared_ptr<Clock> steady_clock();
emu_core::Result<std::unique_ptr<Storage>, std::error_code> default_storage(const Loaded& loaded);
emu_core::Result<std::unique_ptr<Rewind>, std::error_code> default_rewind(const Loaded& loaded);
std::shared_ptr<Media> default_media();
scripting::Factory default_scripts();

}  // namespace kivrel::emulator
