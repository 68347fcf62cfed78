/*
 * Runs the helper process that hosts a libretro core for one game. run_helper_if_asked checks the
 * arguments for the helper flag and calls serve. serve locks the console folder, moves standard
 * output aside for the link and points fd 1 at stderr, chooses Vulkan or software drawing, loads
 * the core with dlopen and the game into it, starts a Session and sends HELLO. It then answers
 * requests read from fd 0 one at a time, with one reply message each. Session holds the core's
 * function table and passes input in and pictures and sound out through shared() state, which the
 * callbacks registered by connect fill. cut_screens packs the two screens either into a shared
 * pixel block or into the link message.
 */
#include "emu_3ds/host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "emu_3ds/link.hpp"
#include "emu_os/file.hpp"
#include "emu_3ds/vulkan.hpp"

namespace fs = std::filesystem;
namespace lr = emu_3ds::libretro;
using emu_core::err;

namespace emu_3ds::host {

namespace {

// The most of a game's bytes handed to a core that wants them in memory.
constexpr uint64_t kMostGameBytes = 512ull << 20;

// All log lines go to stderr, which is also where fd 1 points once serve has started.
void say(const std::string& line) { std::fprintf(stderr, "3DS helper: %s\n", line.c_str()); }

// Looks up a symbol and casts the object pointer to the function-pointer type F. out is left
// untouched when the symbol is missing.
template <class F>
bool take(void* library, const char* name, F& out) {
    void* sym = ::dlsym(library, name);
    if (!sym) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

// RTLD_LOCAL keeps the core's symbols from being used to resolve other libraries. All 18 entry
// points must resolve. Because && stops at the first failure, dlerror then describes the first
// missing one, and the library is closed before that text is returned. On success the caller owns
// the handle.
emu_core::Result<std::pair<void*, Core>, std::string> load(const fs::path& path) {
    void* lib = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
    if (!lib) return err(std::string(::dlerror()));
    Core c{};
    bool all = take(lib, "retro_set_environment", c.set_environment) &&
               take(lib, "retro_set_video_refresh", c.set_video_refresh) &&
               take(lib, "retro_set_audio_sample", c.set_audio_sample) &&
               take(lib, "retro_set_audio_sample_batch", c.set_audio_sample_batch) &&
               take(lib, "retro_set_input_poll", c.set_input_poll) &&
               take(lib, "retro_set_input_state", c.set_input_state) &&
               take(lib, "retro_api_version", c.api_version) && take(lib, "retro_init", c.init) &&
               take(lib, "retro_deinit", c.deinit) && take(lib, "retro_get_system_info", c.get_system_info) &&
               take(lib, "retro_get_system_av_info", c.get_system_av_info) &&
               take(lib, "retro_load_game", c.load_game) && take(lib, "retro_unload_game", c.unload_game) &&
               take(lib, "retro_run", c.run) && take(lib, "retro_reset", c.reset) &&
               take(lib, "retro_serialize_size", c.serialize_size) && take(lib, "retro_serialize", c.serialize) &&
               take(lib, "retro_unserialize", c.unserialize);
    if (!all) {
        std::string text = ::dlerror();
        ::dlclose(lib);
        return err(text);
    }
    return std::pair{lib, c};
}

// The libretro API requires the callbacks to be set before retro_init, so init comes last.
void connect(const Core& core) {
    core.set_environment(environment);
    core.set_video_refresh(video_refresh);
    core.set_audio_sample(audio_sample);
    core.set_audio_sample_batch(audio_sample_batch);
    core.set_input_poll(input_poll);
    core.set_input_state(input_state);
    core.init();
}

namespace {

// Little-endian readers and writers for the link's byte layouts.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

std::span<const uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The console's lock: held for the helper's life. `busy` when another helper kept it for 5 seconds.
struct ConsoleLock {
    int fd = -1;
    bool busy = false;
};

// Polls a non-blocking flock every 20 ms for up to 5 seconds. If the lock file cannot be opened,
// or flock fails for a reason other than EWOULDBLOCK, busy stays false and the helper goes on
// without the lock; only busy stops serve. The lock lasts until fd is closed.
ConsoleLock lock_console(const fs::path& console) {
    ConsoleLock l;
    l.fd = ::open((console / "helper.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (l.fd < 0) return l;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (::flock(l.fd, LOCK_EX | LOCK_NB) == 0) return l;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
            l.busy = errno == EWOULDBLOCK;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    say("another helper still has the console's files");
    ::close(l.fd);
    l.fd = -1;
    return l;
}

}  // namespace

// The scale is width / 400, at least 1. Example: width 1200 gives s = 3, so the top screen is
// 1200x720 and the bottom one 960x720. Sizes are capped at 65535 to fit 16 bits.
Screens screens_of(const Picture& picture) {
    uint32_t s = std::max<uint32_t>(1, picture.width / 400);
    auto cap = [](uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 65535)); };
    return Screens{cap(400ull * s), cap(240ull * s), cap(320ull * s), cap(240ull * s)};
}

// Expects the screens stacked: the top one in the first 240*s rows, the bottom one below it with a
// 40*s margin on each side, since (400 - 320) / 2 = 40. For s = 2, the bottom rows start at y =
// 480 and x = 80. out must hold 4 * (top + bottom) bytes.
void cut_screens(const Picture& picture, const Screens& sc, uint8_t* out) {
    uint32_t s = std::max<uint32_t>(1, picture.width / 400);
    size_t top = size_t(sc.top_w) * sc.top_h, bottom = size_t(sc.bottom_w) * sc.bottom_h;
    bool stacked = picture.width == 400 * s && picture.height == 480 * s && sc.top_w == 400 * s &&
                   sc.bottom_w == 320 * s && picture.pixels.size() >= size_t(picture.width) * picture.height;
    if (!stacked) {
        // Any other picture gives both screens in opaque black.
        auto* words = out;
        for (size_t i = 0; i < top + bottom; ++i) put32(words + 4 * i, 0xFF000000u);
        return;
    }
    const uint32_t* p = picture.pixels.data();
    for (uint32_t y = 0; y < sc.top_h; ++y) {
        std::memcpy(out, p + size_t(y) * picture.width, size_t(sc.top_w) * 4);
        out += size_t(sc.top_w) * 4;
    }
    for (uint32_t y = 0; y < sc.bottom_h; ++y) {
        std::memcpy(out, p + size_t(240 * s + y) * picture.width + 40 * s, size_t(sc.bottom_w) * 4);
        out += size_t(sc.bottom_w) * 4;
    }
}

Session::Session(Core c, void* lib, std::optional<shared_pixels::Mapping> b, std::optional<std::string> refusal_text,
                 bool sw)
    : core(c), library(lib), block(std::move(b)), state_refusal(std::move(refusal_text)), software(sw) {}

// The Gpu is released before the core library is unloaded.
Session::~Session() {
    gpu.reset();
    if (library) ::dlclose(library);
}

// With hardware drawing, the core's context_reset and Vulkan negotiation must already be in shared
// state after loading. A Gpu is built from them, its interface is published, and then reset is
// called. Next, up to 10 frames run with empty input until one is shown; otherwise the core's
// refusal text, or the default message, becomes the error.
emu_core::Result<void, std::string> Session::start(const std::optional<fs::path>& moltenvk) {
    if (!software) {
        lr::hw_context_reset_t reset;
        const lr::HwRenderContextNegotiationInterfaceVulkan* negotiation;
        {
            // Copied out in a short scope so the shared() handle is released before Gpu::make and
            // reset run.
            auto s = shared();
            reset = s->context_reset;
            negotiation = s->negotiation;
        }
        if (!reset || !negotiation) return err(std::string("The 3DS core did not ask for Vulkan."));
        auto made = vulkan::Gpu::make(moltenvk, negotiation->get_application_info, negotiation->create_device);
        if (!made) return err(fmt::format("Could not set up Vulkan for the 3DS core: {}", made.error()));
        gpu = std::move(made).value();
        shared()->render = gpu->interface();
        reset();
    }
    for (int i = 0; i < 10; ++i) {
        auto r = run(Input{});
        if (!r) return err(std::move(r).error());
        if (*r) return emu_core::ok;
    }
    return err(refusal("Azahar could not start this game."));
}

// Clears the per-frame fields, runs one frame, and then takes the picture. A hardware frame is
// read back from the Gpu; a software frame is swapped in rather than copied. If no picture was
// ready, picture keeps the previous frame. The result says whether the core showed a frame.
emu_core::Result<bool, std::string> Session::run(const Input& input) {
    {
        auto s = shared();
        s->input = input;
        s->sound.clear();
        s->hw_frame = s->picture_ready = s->shown = false;
    }
    core.run();
    bool shown, hw;
    unsigned w, h;
    {
        auto s = shared();
        shown = s->shown;
        hw = s->hw_frame;
        w = s->hw_width;
        h = s->hw_height;
        if (!(hw && gpu) && s->picture_ready) std::swap(picture, s->picture);
    }
    if (hw && gpu) {
        auto r = gpu->read_back(w, h, picture);
        if (!r) return err(fmt::format("Could not read the 3DS core's frame: {}", r.error()));
    }
    return shown;
}

// Any payload of the wrong size gives all-zero input. Layout: buttons as u16 at 0, signed pad x
// and y at 2 and 4, a touch flag at 6, and touch x and y at 7 and 9, which are read only when
// touching.
Input input_of(std::span<const uint8_t> payload) {
    Input in{};
    if (payload.size() != link::INPUT_SIZE) return in;
    in.buttons = le16(&payload[0]);
    in.pad_x = int16_t(le16(&payload[2]));
    in.pad_y = int16_t(le16(&payload[4]));
    in.touching = payload[6] != 0;
    if (in.touching) {
        in.touch_x = le16(&payload[7]);
        in.touch_y = le16(&payload[9]);
    }
    return in;
}

// A payload shorter than 4 bytes means 1; any other value is clamped to 1..4, so 0 gives 1 and 9
// gives 4.
uint32_t scale_of(std::span<const uint8_t> payload) {
    return std::clamp<uint32_t>(payload.size() < 4 ? 1 : le32(payload.data()), 1, 4);
}

// Any name other than the two accepted ones becomes "none".
std::string filter_of(std::span<const uint8_t> payload) {
    std::string_view name(reinterpret_cast<const char*>(payload.data()), payload.size());
    return name == "ScaleForce" || name == "MMPX" ? std::string(name) : "none";
}

// _exit skips atexit handlers and static destructors, which is why run_helper_if_asked flushes
// both streams first.
void leave(int status) { ::_exit(status); }

emu_core::Result<void, std::string> serve(const fs::path& core_path, const std::optional<fs::path>& moltenvk,
                                          const fs::path& game, const fs::path& console) {
    ConsoleLock lock = lock_console(console);

    // The link's output moves to a private close-on-exec descriptor. fd 1 then becomes stderr, so
    // anything written to standard output lands in the log instead of on the link.
    int link_out = ::dup(1);
    if (link_out < 0) return err(fmt::format("cannot keep the link: {}", std::strerror(errno)));
    ::fcntl(link_out, F_SETFD, FD_CLOEXEC);
    if (::dup2(2, 1) < 0) return err(fmt::format("cannot point standard output at the log: {}", std::strerror(errno)));
    link::Reader reader(0, 8 << 10);

    // Before HELLO, a failure is sent as ENDED with its reason and serve still returns ok; only a
    // failed write to the link returns an error.
    auto end_before_hello = [&](const std::string& reason) -> emu_core::Result<void, std::string> {
        auto w = link::write_message(link_out, link::says::ENDED, {text_bytes(reason)});
        if (!w) return err(w.error().message());
        return emu_core::ok;
    };
    // The busy check comes after the link is set up so that its reason can be sent.
    if (lock.busy) return end_before_hello("Another 3DS game is using this game's console: close it first.");

    // The variable set to "software" forces software drawing; otherwise Vulkan is probed and
    // software is used when the probe fails.
    const char* renderer = std::getenv("KIVREL_3DS_RENDERER");
    bool software = renderer && std::string_view(renderer) == "software";
    if (!software) {
        auto probed = vulkan::probe(moltenvk);
        if (probed) {
            say(fmt::format("Vulkan on {}", *probed));
        } else {
            say(fmt::format("no Vulkan ({}); drawing in software", probed.error()));
            software = true;
        }
    }
    std::string console_text = console.string(), game_text = game.string();
    // These paths reach the core as C strings, where a NUL would cut them short.
    if (console_text.find('\0') != std::string::npos) return end_before_hello("the 3DS folder's name has a NUL in it");
    if (game_text.find('\0') != std::string::npos) return end_before_hello("the game's file name has a NUL in it");
    {
        // Options, folder and renderer are stored before the core is loaded.
        auto s = shared();
        s->options = initial_options(software, std::getenv("KIVREL_3DS_OPTIONS"));
        s->options_changed = false;
        s->folder = console_text;
        s->software = software;
    }

    auto loaded = load(core_path);
    if (!loaded) return end_before_hello(fmt::format("Could not open the 3DS core: {}", loaded.error()));
    auto [library, core] = *loaded;
    // Closes the library on each early exit after a successful load. Once a Session exists, its
    // destructor closes the library instead.
    auto close_library = [library = library] { ::dlclose(library); };
    if (core.api_version() != lr::API_VERSION) {
        close_library();
        return end_before_hello("The 3DS core speaks another libretro version.");
    }
    connect(core);

    lr::SystemInfo info{};
    core.get_system_info(&info);
    std::vector<uint8_t> bytes;
    lr::GameInfo game_info{game_text.c_str(), nullptr, 0, nullptr};
    // The read is capped at kMostGameBytes, and EFBIG gets its own message. bytes stays alive for
    // the rest of serve while the core may use it.
    if (!info.need_fullpath) {
        // A core that wants the game in memory gets its bytes as well.
        auto read = emu_os::file::read_regular(game, {kMostGameBytes, "a game the core takes in memory"});
        if (!read && read.error().code == EFBIG) {
            close_library();
            return end_before_hello(fmt::format("{} is too big for the 3DS core to take in memory", game_text));
        }
        if (!read) {
            close_library();
            return end_before_hello(fmt::format("cannot read {}: {}", game_text, read.error().message()));
        }
        bytes = std::move(read).value();
        game_info.data = bytes.data();
        game_info.size = bytes.size();
    }
    // The refusal text is taken before the library is closed.
    if (!core.load_game(&game_info)) {
        std::string why = refusal("Azahar could not load this game.");
        close_library();
        return end_before_hello(why);
    }

    // When the shared pixel block is missing or cannot be taken, frames are sent through the link.
    std::optional<shared_pixels::Mapping> block;
    if (const char* name = std::getenv("KIVREL_3DS_PIXELS")) {
        auto taken = shared_pixels::take(name);
        if (taken) block = std::move(taken).value();
        else say(fmt::format("frames go through the link: {}", taken.error().message()));
    }
    std::optional<std::string> state_refusal;
    // Save states are refused only for hardware drawing of a game without a title ID.
    if (!software && !has_title_id(game))
        state_refusal = "Save states don't work for this homebrew game: Azahar's core can't load them for a game "
                        "without a title ID";

    auto session = std::make_unique<Session>(core, library, std::move(block), std::move(state_refusal), software);
    // Resetting the session closes the library before ENDED is sent.
    if (auto started = session->start(moltenvk); !started) {
        session.reset();
        return end_before_hello(started.error());
    }
    const char* renderer_name = software ? "software" : "Vulkan";
    say(fmt::format("playing {} with the {} renderer", game_text, renderer_name));
    {
        // HELLO carries the protocol number as a little-endian u16, followed by the renderer's
        // name.
        std::vector<uint8_t> hello(2);
        put16(hello.data(), link::PROTOCOL);
        auto name = text_bytes(renderer_name);
        hello.insert(hello.end(), name.begin(), name.end());
        auto w = link::write_message(link_out, link::says::HELLO, {hello});
        if (!w) return err(w.error().message());
    }

    // Unloads the game, calls the core's context_destroy when it gave one, and closes stdin and
    // the lock. The library itself is closed when the session is destroyed on return from serve.
    auto orderly = [&]() -> emu_core::Result<void, std::string> {
        session->core.unload_game();
        lr::hw_context_reset_t destroy = shared()->context_destroy;
        if (destroy) destroy();
        ::close(0);
        if (lock.fd >= 0) ::close(lock.fd);
        return emu_core::ok;
    };
    auto refuse = [&](const std::string& text) {
        return link::write_message(link_out, link::says::REFUSAL, {text_bytes(text)});
    };

    std::vector<uint8_t> payload;
    uint8_t kind = 0;
    // Each request gets exactly one reply. End of input and any unknown kind both end the loop in
    // orderly fashion.
    for (;;) {
        auto got = reader.next(kind, payload);
        if (!got) return err(got.error().message());
        if (*got == link::Reader::Got::End) return orderly();
        IoResult<void> sent;
        switch (kind) {
            case link::ask::FRAME: {
                // When a frame fails, ENDED carries the error and the helper shuts down.
                auto ran = session->run(input_of(payload));
                if (!ran) {
                    auto w = link::write_message(link_out, link::says::ENDED, {text_bytes(ran.error())});
                    if (!w) return err(w.error().message());
                    return orderly();
                }
                Screens sc = screens_of(session->picture);
                // Example at s = 1: 4 * (400*240 + 320*240) = 691200 bytes.
                size_t need = 4 * (size_t(sc.top_w) * sc.top_h + size_t(sc.bottom_w) * sc.bottom_h);
                // The shared block is used only when it is large enough; otherwise the pixels
                // travel in the message.
                bool in_block = session->block && session->block->size() >= need;
                uint8_t* pixels;
                if (in_block) {
                    pixels = session->block->data();
                } else {
                    session->link_pixels.resize(need);
                    pixels = session->link_pixels.data();
                }
                cut_screens(session->picture, sc, pixels);
                {
                    auto s = shared();
                    // Sound is held as 2-byte samples; every 4 bytes count as one frame, capped at
                    // UINT32_MAX.
                    session->sound_bytes.resize(s->sound.size() * 2);
                    if (!s->sound.empty()) std::memcpy(session->sound_bytes.data(), s->sound.data(), s->sound.size() * 2);
                }
                uint64_t frames = std::min<uint64_t>(session->sound_bytes.size() / 4, UINT32_MAX);
                // Header: four u16 screen sizes, the u32 frame count at 8, and at byte 12 a 1 when
                // pixels follow in the message or a 0 when they are in the block.
                uint8_t head[link::HEAD_SIZE];
                put16(head, sc.top_w);
                put16(head + 2, sc.top_h);
                put16(head + 4, sc.bottom_w);
                put16(head + 6, sc.bottom_h);
                put32(head + 8, uint32_t(frames));
                head[12] = in_block ? 0 : 1;
                std::span<const uint8_t> px = in_block ? std::span<const uint8_t>() : std::span<const uint8_t>(session->link_pixels);
                sent = link::write_message(link_out, link::says::FRAME,
                                           {std::span<const uint8_t>(head, sizeof head), px,
                                            std::span<const uint8_t>(session->sound_bytes.data(), frames * 4)});
                break;
            }
            case link::ask::SAVE: {
                if (session->state_refusal) {
                    sent = refuse(*session->state_refusal);
                    break;
                }
                size_t size = session->core.serialize_size();
                std::vector<uint8_t> state(size, 0);
                // A size of 0 or a failed serialize gives a refusal rather than an empty state.
                if (size == 0 || !session->core.serialize(state.data(), state.size()))
                    sent = refuse("The 3DS core could not save the game just now.");
                else
                    sent = link::write_message(link_out, link::says::STATE, {state});
                break;
            }
            case link::ask::LOAD:
                // The payload goes straight to the core as the state.
                if (session->state_refusal) sent = refuse(*session->state_refusal);
                else if (!session->core.unserialize(payload.data(), payload.size()))
                    sent = refuse("The 3DS core could not load that state.");
                else
                    sent = link::write_message(link_out, link::says::OK, {});
                break;
            case link::ask::RESET:
                session->core.reset();
                sent = link::write_message(link_out, link::says::OK, {});
                break;
            case link::ask::SCALE: {
                set_option("citra_resolution_factor", std::to_string(scale_of(payload)));
                sent = link::write_message(link_out, link::says::OK, {});
                break;
            }
            case link::ask::FILTER: {
                set_option("citra_texture_filter", filter_of(payload));
                sent = link::write_message(link_out, link::says::OK, {});
                break;
            }
            // Any other request kind shuts the helper down.
            default: return orderly();
        }
        // A failed reply write ends serve with that error.
        if (!sent) return err(sent.error().message());
    }
}

// Expects exactly 6 arguments: the program, the flag, the core, the MoltenVK path (empty means
// none), the game and the console. A wrong count returns 2. Otherwise the process ends through
// leave with status 0 or 1.
std::optional<int> run_helper_if_asked(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || argv[1] != "--3ds-helper") return std::nullopt;
    if (argv.size() != 6) {
        std::fprintf(stderr, "usage: %s CORE MOLTENVK GAME CONSOLE\n", "--3ds-helper");
        std::fflush(stderr);
        return 2;
    }
    std::optional<fs::path> moltenvk;
    if (!argv[3].empty()) moltenvk = argv[3];
    auto served = serve(argv[2], moltenvk, argv[4], argv[5]);
    int status = 0;
    if (!served) {
        say(served.error());
        status = 1;
    }
    std::fflush(stderr);
    std::fflush(stdout);
    leave(status);
}

std::optional<int> run_helper_if_asked() {
    // The arguments are NUL-separated. Where this file cannot be opened, argv stays empty and the
    // result is nullopt.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string arg;
    while (std::getline(in, arg, '\0')) argv.push_back(arg);
    return run_helper_if_asked(argv);
}

}  // namespace emu_3ds::host
