/*
 * Opens a sound device in a fixed order: it checks for a default device, asks for its format,
 * refuses zero channels or a zero rate, builds a stream with the caller's callback for that
 * format, then starts it. At the first step that fails it returns that step's context text. The
 * SDL2 backend behind system() does each step. The backend and each stream hold their own counted
 * claim on SDL's audio subsystem, so SDL audio stays up while any stream lives. Each stream owns
 * its callback on the heap, so SDL reaches it through a pointer that does not move.
 */
#include "audio/device.hpp"

#include <mutex>

#include <SDL2/SDL.h>

namespace kivrel::audio::device {

emu_core::Result<Opened, Failure> open(Backend& backend, Direction direction, const Contexts& texts,
                                       const std::function<Callback(Config)>& callback_for,
                                       ErrorCallback on_error) {
    // With no default device, the Failure has only the no_device text and no cause.
    if (!backend.default_device(direction)) return emu_core::err(Failure{texts.no_device, std::nullopt});
    auto config = backend.default_config(direction);
    if (!config) return emu_core::err(Failure{texts.query, config.error()});
    Config c = config.value();
    // These are checked here rather than in each backend, so build is never asked for a zero
    // format.
    if (c.channels == 0) return emu_core::err(Failure{texts.build, "channel count must be at least 1"});
    if (c.rate == 0) return emu_core::err(Failure{texts.build, "sample rate must be at least 1 Hz"});
    // callback_for runs only once the format is known, so the caller can size its buffers from c.
    auto built = backend.build(direction, c, callback_for(c), std::move(on_error));
    if (!built) return emu_core::err(Failure{texts.build, built.error()});
    auto stream = std::move(built.value());
    auto started = stream->start();
    if (!started) return emu_core::err(Failure{texts.start, started.error()});  // the stream is released
    return Opened{std::move(stream), c};
}

namespace {

// Uses SDL's last error text, or the fallback when that text is null or empty.
std::string sdl_error(const char* fallback) {
    const char* e = SDL_GetError();
    return e && *e ? std::string(e) : std::string(fallback);
}

// One hold on SDL's audio subsystem; SDL counts them.
class AudioSubsystem {
public:
    // ok_ records whether this init succeeded; only then does the destructor release the hold,
    // which keeps SDL's count balanced.
    AudioSubsystem() : ok_(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {}
    ~AudioSubsystem() {
        if (ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    // A copy would release the same hold twice.
    AudioSubsystem(const AudioSubsystem&) = delete;
    AudioSubsystem& operator=(const AudioSubsystem&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// audio_ is declared first, so it is destroyed last: after the device is closed and the callback
// is freed.
class SdlStream final : public Stream {
public:
    SdlStream(std::unique_ptr<AudioSubsystem> audio, std::unique_ptr<Callback> callback)
        : audio_(std::move(audio)), callback_(std::move(callback)) {}
    ~SdlStream() override {
        if (id_ != 0) SDL_CloseAudioDevice(id_);  // waits for a running callback
    }
    emu_core::Result<void, std::string> start() override {
        // SDL_PauseAudioDevice reports nothing itself, so the status is read afterwards to detect
        // a failed start.
        SDL_PauseAudioDevice(id_, 0);
        if (SDL_GetAudioDeviceStatus(id_) != SDL_AUDIO_PLAYING)
            return emu_core::err(sdl_error("the device did not start"));
        return emu_core::ok;
    }

    // SDL passes the length in bytes, so 4096 bytes become 1024 floats across all channels. The
    // samples are always floats because build asks for AUDIO_F32SYS and allows no changes.
    static void trampoline(void* user, Uint8* bytes, int len) {
        auto* callback = static_cast<Callback*>(user);
        (*callback)(reinterpret_cast<float*>(bytes), static_cast<size_t>(len) / sizeof(float));
    }

    std::unique_ptr<AudioSubsystem> audio_;
    std::unique_ptr<Callback> callback_;
    SDL_AudioDeviceID id_ = 0;
};

class SdlBackend final : public Backend {
public:
    bool default_device(Direction direction) override {
        if (!ready()) return false;
        // Any nonzero count counts as a device, including a negative one.
        return SDL_GetNumAudioDevices(direction == Direction::Input) != 0;
    }

    emu_core::Result<Config, std::string> default_config(Direction direction) override {
        if (!ready()) return emu_core::err(sdl_error("the sound system is not available"));
        int capture = direction == Direction::Input;
        SDL_AudioSpec spec{};
        char* name = nullptr;
        // The name is not needed and is freed at once.
        if (SDL_GetDefaultAudioInfo(&name, &spec, capture) == 0) {
            SDL_free(name);
        } else if (SDL_GetNumAudioDevices(capture) > 0) {
            // Drivers that cannot name their default device: the first device stands in.
            if (SDL_GetAudioDeviceSpec(0, capture, &spec) != 0) return emu_core::err(sdl_error("no device format"));
        }
        // Drivers that learn the format only when the device opens (SDL converts to it).
        if (spec.freq <= 0) spec.freq = 48000;
        if (spec.channels == 0) spec.channels = 2;
        // If neither query filled the spec, for example with no devices, this still returns 48000
        // Hz stereo.
        return Config{static_cast<uint32_t>(spec.freq), spec.channels};
    }

    emu_core::Result<std::unique_ptr<Stream>, std::string> build(Direction direction, Config config,
                                                                 Callback callback, ErrorCallback) override {
        // A hold of its own keeps SDL audio up for as long as the stream lives, apart from the
        // backend's hold.
        auto audio = std::make_unique<AudioSubsystem>();
        if (!audio->ok()) return emu_core::err(sdl_error("the sound system is not available"));
        // SDL stores channels in a Uint8 and the rate in an int, so larger values are refused
        // before the casts below.
        if (config.channels > 255) return emu_core::err(std::string("too many channels"));
        if (config.rate > static_cast<uint32_t>(INT32_MAX)) return emu_core::err(std::string("sample rate too high"));
        // The stream is made first so the callback's heap address can go in userdata. If opening
        // fails, the stream is dropped with id_ still 0.
        auto stream = std::make_unique<SdlStream>(std::move(audio), std::make_unique<Callback>(std::move(callback)));
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(config.rate);
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(config.channels);
        want.samples = 0;  // the device's own buffer size
        want.callback = &SdlStream::trampoline;
        want.userdata = stream->callback_.get();
        SDL_AudioSpec have{};
        // With allowed_changes 0, SDL converts to exactly the format asked for, so the callback
        // always sees floats in c's layout.
        stream->id_ = SDL_OpenAudioDevice(nullptr, direction == Direction::Input, &want, &have, 0);
        if (stream->id_ == 0) return emu_core::err(sdl_error("the device cannot be opened"));
        return std::unique_ptr<Stream>(std::move(stream));
    }

private:
    // Keeps the sound system up once it has come up, so each opening does not start the
    // driver anew; a failed start is tried again at the next opening.
    bool ready() {
        std::lock_guard l(mutex_);
        if (!held_ || !held_->ok()) held_ = std::make_unique<AudioSubsystem>();
        return held_->ok();
    }
    std::mutex mutex_;
    std::unique_ptr<AudioSubsystem> held_;
};

}  // namespace

Backend& system() {
    // A function-local static is built on first use and keeps its subsystem hold until the program
    // exits.
    static SdlBackend backend;
    return backend;
}

}  // namespace kivrel::audio::device
