/*
 * Runs a 3DS game in a helper process. open_with spawns this same executable with "--3ds-helper",
 * the core path and the game. It wires the helper's stdin and stdout to pipes held by a
 * link::Client and its stderr to helper.log, then waits for a hello that carries the link version.
 * Each run_frame sends a record from input_record, and read_frame unpacks the reply into the two
 * screens and stereo samples, taking pixels from the reply or from a shared_pixels block whose
 * name is passed in KIVREL_3DS_PIXELS. Settings, reset, save and load are further asks over the
 * same link. The first failure is kept in end_, and after that run_frame and the other asks return
 * without talking to the helper.
 */
#include "emu_3ds/three_ds.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"

extern char** environ;

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds {

namespace {

// The helper's refusal text is compared with this exactly; load_state passes a refusal on only
// when it matches, and every other refusal becomes a generic message.
const char* const NO_TITLE_ID =
    "Save states don't work for this homebrew game: Azahar's core can't load them for a game without a title ID";

OpenError start_error(std::string reason) { return OpenError{OpenError::Kind::Start, {}, std::move(reason)}; }

// Turns refusal payload bytes into text without failing on bytes that are not valid UTF-8.
std::string lossy(std::span<const uint8_t> b) {
    return emu_core::utf8::lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Little-endian, the byte order used for every multi-byte link field in this file.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

std::string OpenError::message() const {
    switch (kind) {
        case Kind::Install: return install.message();
        case Kind::Start: return fmt::format("the 3DS helper could not start: {}", text);
        case Kind::Game: return text;
    }
    return {};
}

// Builds the fixed-size input record. Bytes 0-1 hold the button bits, 2-3 and 4-5 the stick's x
// and y as signed 16-bit values, byte 6 a touch flag, and 7-8 and 9-10 the touch point. A null
// input yields all zeros: no buttons and a centred stick.
std::array<uint8_t, link::INPUT_SIZE> input_record(const emu_core::PlayerInput* input) {
    std::array<uint8_t, link::INPUT_SIZE> r{};
    if (!input) return r;
    using B = emu_core::input::Button;
    const auto& b = input->buttons;
    // Bit 0 of tilt leaves the d-pad bits clear, so the directions reach the game only through the
    // stick.
    bool pad_only = input->tilt & 1;
    uint16_t bits = 0;
    auto set = [&](B button, int bit) {
        if (b.held(button)) bits |= uint16_t(1u << bit);
    };
    set(B::B, 0);
    set(B::Y, 1);
    set(B::Select, 2);
    set(B::Start, 3);
    if (!pad_only) {
        set(B::Up, 4);
        set(B::Down, 5);
        set(B::Left, 6);
        set(B::Right, 7);
    }
    set(B::A, 8);
    set(B::X, 9);
    set(B::L, 10);
    set(B::R, 11);
    set(B::Zl, 12);
    set(B::Zr, 13);
    // The direction buttons always drive the stick. h and v are each -1, 0 or 1; for example,
    // Right and Down held give h = 1, v = 1.
    int h = int(b.held(B::Right)) - int(b.held(B::Left));
    int v = int(b.held(B::Down)) - int(b.held(B::Up));
    // A diagonal uses 23170, about 32767 divided by the square root of two, so its length matches
    // a straight push.
    int deflection = (h != 0 && v != 0) ? 23170 : 32767;
    // The rest of tilt shrinks the push by powers of two. tilt 2 gives 32767 >> 2 = 8191, and tilt
    // 3 gives a pad-only push of 4095.
    deflection >>= (input->tilt % 32);
    put16(&r[0], bits);
    // Left or up become negative, e.g. -8191, stored as its two's-complement 16 bits.
    put16(&r[2], uint16_t(int16_t(deflection * h)));
    put16(&r[4], uint16_t(int16_t(deflection * v)));
    if (input->touch) {
        r[6] = 1;
        put16(&r[7], input->touch->x);
        put16(&r[9], input->touch->y);
    }
    return r;
}

ThreeDs::ThreeDs(std::unique_ptr<link::Client> client, std::optional<shared_pixels::Mapping> pixels)
    : screens_{emu_core::video::Frame(400, 240), emu_core::video::Frame(320, 240)},
      pixels_(std::move(pixels)),
      client_(std::move(client)) {}

ThreeDs::~ThreeDs() = default;

// Checks the pinned install list, makes sure the core parts are in folder, then starts the helper.
// Either install failure returns as an Install error.
emu_core::Result<std::unique_ptr<ThreeDs>, OpenError> ThreeDs::open(const fs::path& game, const fs::path& folder,
                                                                   const fs::path& console, const fs::path& exe) {
    auto pins = install::pins();
    if (!pins) {
        install::InstallError e;
        e.kind = install::InstallError::Kind::Io;
        e.io = IoError::with_text(EINVAL, pins.error());
        return err(OpenError{OpenError::Kind::Install, std::move(e), {}});
    }
    auto parts = install::ensure(folder, *pins);
    if (!parts) return err(OpenError{OpenError::Kind::Install, std::move(parts).error(), {}});
    return open_with(game, folder, console, exe, *parts);
}

emu_core::Result<std::unique_ptr<ThreeDs>, OpenError> ThreeDs::open_with(const fs::path& game, const fs::path& folder,
                                                                        const fs::path& console, const fs::path& exe,
                                                                        const install::Parts& parts,
                                                                        link::Limits limits) {
    // The moltenvk slot stays as an empty argument when absent, so the game and console keep their
    // positions.
    std::vector<std::string> args{exe.string(), "--3ds-helper", parts.core.string(),
                                  parts.moltenvk ? parts.moltenvk->string() : std::string(), game.string(),
                                  console.string()};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Any inherited pixel-block name is dropped, so the child sees only the block made below,
        // or none.
        if (entry.rfind("KIVREL_3DS_PIXELS=", 0) == 0) continue;
        env.emplace_back(entry);
    }
    if (parts.moltenvk && !std::getenv("MVK_CONFIG_LOG_LEVEL")) env.emplace_back("MVK_CONFIG_LOG_LEVEL=1");

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(start_error(ec.message()));
    fs::path log = folder / "helper.log";
    // Keeps one earlier log. When no log exists the rename fails, and that failure is ignored.
    std::rename(log.c_str(), (folder / "helper.previous.log").c_str());
    // O_CLOEXEC keeps this descriptor out of the child except as the stderr that dup2 gives it.
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd < 0) return err(start_error(IoError::last().message()));

    auto block = shared_pixels::create();
    // Without a block, frames must carry their pixels in the message, since read_frame then has
    // nothing else to read.
    if (block) env.push_back("KIVREL_3DS_PIXELS=" + block->name.text());

    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the ends dup'd onto its stdin and
    // stdout.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        auto e = IoError::last();
        ::close(log_fd);
        return err(start_error(e.message()));
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        auto e = IoError::last();
        ::close(log_fd);
        ::close(in[0]);
        ::close(in[1]);
        return err(start_error(e.message()));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // SIGPIPE goes back to its default action in the child even if this process ignores it.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(log_fd);
    // The parent has dropped the child's ends above; otherwise reads from out[0] would never see
    // end-of-file when the helper exits.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return err(start_error(IoError::from_errno(rc).message()));
    }

    // The client holds pid, the write end in[1] and the read end out[0] from here on.
    auto client = std::make_unique<link::Client>(pid, in[1], out[0], log, limits);
    if (auto started = client->start_error(); !started) return err(start_error(started.error().message()));
    auto hello = client->answer(limits.hello_seconds);
    // By now the helper has had its chance to open the block, so the name is removed whatever the
    // hello brought. The mapping stays valid.
    if (block) block->name.remove();
    if (!hello) {
        // An error flagged whole becomes a Game error with its text alone; other errors become
        // start failures.
        if (hello.error().whole) return err(OpenError{OpenError::Kind::Game, {}, hello.error().text});
        return err(start_error(hello.error().text));
    }
    if (hello->kind != link::says::HELLO) return err(start_error(fmt::format("it said {} for hello", hello->kind)));
    // The hello payload begins with the link version as a little-endian 16-bit value.
    if (!speaks_our_link(hello->payload)) return err(start_error("it speaks another version of the link"));
    client->give_back(std::move(hello->payload));
    std::optional<shared_pixels::Mapping> mapping;
    if (block) mapping = std::move(block->mapping);
    return std::unique_ptr<ThreeDs>(new ThreeDs(std::move(client), std::move(mapping)));
}

emu_core::CoreInfo ThreeDs::info() const {
    emu_core::CoreInfo i;
    i.touch_screen = 1;
    i.screens = {{400, 240}, {320, 240}};
    i.players = 1;
    i.clock_hz = 268111856;
    i.cycles_per_frame = 4481136;
    i.sample_rate = 32728;
    i.state_version = 1;
    i.system = emu_core::System::N3ds;
    return i;
}

bool speaks_our_link(std::span<const uint8_t> hello) {
    return hello.size() >= 2 && get16(hello.data()) == link::PROTOCOL;
}

// Reads one FRAME reply, with little-endian fields throughout. Bytes 0-3 of the head hold the
// width and height of screen 0, bytes 4-7 those of screen 1, bytes 8-11 the sample-frame count,
// and byte 12 a flag that is 1 when pixels follow the head. Pixels take 4 bytes each, screen 0
// then screen 1, and come from the message or else from the shared block. Audio sits right after
// the head, or after the pixels when they are in the message. Returns false on any short or
// missing data.
bool read_frame(std::span<const uint8_t> p, std::optional<std::span<const uint8_t>> block,
                std::array<emu_core::video::Frame, 2>& screens, emu_core::core::Samples& audio) {
    if (p.size() < link::HEAD_SIZE) return false;
    const bool in_message = p[12] == 1;
    std::span<const uint8_t> source;
    if (in_message) source = p.subspan(link::HEAD_SIZE);
    else if (block) source = *block;
    else return false;
    size_t used = 0;
    for (int s = 0; s < 2; ++s) {
        uint16_t w = get16(&p[s * 4]), h = get16(&p[s * 4 + 2]);
        size_t need = size_t(w) * h * 4;
        // Checked before a screen is made that large: the head's sizes alone could ask for 16 GiB.
        if (source.size() - used < need) return false;
        auto& frame = screens[s];
        // A screen is reallocated only when its size changes; otherwise its pixels are overwritten
        // in place.
        if (frame.width != w || frame.height != h) frame = emu_core::video::Frame(w, h);
        if (need) std::memcpy(frame.pixels.data(), source.data() + used, need);
        used += need;
    }
    uint32_t frames = get32(&p[8]);
    // For example, 400x240 and 320x240 in the message use 384000 + 307200 = 691200 bytes, so audio
    // starts at HEAD_SIZE + 691200.
    size_t at = link::HEAD_SIZE + (in_message ? used : 0);
    // Dividing the remaining bytes by 4 avoids multiplying frames, which could overflow.
    if (p.size() < at || (p.size() - at) / 4 < frames) return false;
    audio.reserve(audio.size() + frames);
    for (uint32_t i = 0; i < frames; ++i, at += 4) audio.push_back({int16_t(get16(&p[at])), int16_t(get16(&p[at + 2]))});
    return true;
}

void ThreeDs::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    if (ended()) return;
    // With no inputs, an all-zero record is sent.
    auto record = input_record(inputs.empty() ? nullptr : &inputs[0]);
    auto got = client_->ask(link::ask::FRAME, record, link::says::FRAME);
    if (!got) {
        // Only the first failure is kept.
        if (!end_) end_ = got.error();
        return;
    }
    std::optional<std::span<const uint8_t>> block;
    if (pixels_) block = std::span<const uint8_t>(pixels_->data(), pixels_->size());
    bool broken = !read_frame(*got, block, screens_, audio);
    client_->give_back(std::move(got).value());
    // A reply that read_frame rejects ends the session, and screen 0 may already hold part of the
    // new frame.
    if (broken && !end_) end_ = client_->ended({"the 3DS helper sent a broken frame"});
}

void ThreeDs::ask_ok(uint8_t kind, std::span<const uint8_t> payload) {
    if (end_) return;
    auto got = client_->ask(kind, payload, link::says::OK);
    if (!got) end_ = got.error();
    else client_->give_back(std::move(got).value());
}

void ThreeDs::set_render_scale(uint32_t scale) {
    // Sent little-endian, e.g. scale 3 goes as 03 00 00 00.
    uint8_t b[4] = {uint8_t(scale), uint8_t(scale >> 8), uint8_t(scale >> 16), uint8_t(scale >> 24)};
    ask_ok(link::ask::SCALE, b);
}

void ThreeDs::set_texture_upscaling(uint8_t choice) {
    static const char* const names[] = {"none", "ScaleForce", "MMPX"};
    // Out-of-range choices fall back to "none". The name is sent without a terminating NUL.
    std::string_view name = names[choice < 3 ? choice : 0];
    ask_ok(link::ask::FILTER, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

void ThreeDs::reset() { ask_ok(link::ask::RESET, {}); }

// Sends SAVE and waits up to answer_seconds. A STATE reply is appended to out, and a REFUSAL
// returns its text. A failed answer or any other reply ends the client and returns its message.
emu_core::Result<void, std::string> ThreeDs::state(std::vector<uint8_t>& out) {
    if (auto e = ended()) return err(*e);
    auto sent = client_->send(link::ask::SAVE, {});
    if (!sent) return err(std::move(sent).error());
    auto got = client_->answer(client_->limits().answer_seconds);
    if (!got) return err(client_->ended(got.error()));
    if (got->kind == link::says::STATE) {
        // Appended to the buffer, as every core's state is.
        out.insert(out.end(), got->payload.begin(), got->payload.end());
        client_->give_back(std::move(got->payload));
        return emu_core::ok;
    }
    if (got->kind == link::says::REFUSAL) return err(lossy(got->payload));
    return err(client_->ended({fmt::format("it said {} for a state", got->kind)}));
}

emu_core::Result<void, std::string> ThreeDs::try_save_state(std::vector<uint8_t>& out) {
    // If state fails, out is cut back to this size.
    size_t before = out.size();
    auto r = state(out);
    if (!r) out.resize(before);
    return r;
}

// Casts away const to meet the interface. Errors are dropped, and out is left as it was on
// failure.
void ThreeDs::save_state(std::vector<uint8_t>& out) const {
    (void)const_cast<ThreeDs*>(this)->try_save_state(out);
}

// Every failure is reported as malformed, and only the title-ID refusal keeps its own text. A
// failed answer or an unexpected reply also ends the client; a refusal does not.
emu_core::Result<void, emu_core::StateError> ThreeDs::load_state(std::span<const uint8_t> payload) {
    using emu_core::StateError;
    if (ended()) return err(StateError::malformed("the game has stopped"));
    const char* could_not = "the 3DS core could not load it";
    auto sent = client_->send(link::ask::LOAD, payload);
    if (!sent) return err(StateError::malformed(could_not));
    auto got = client_->answer(client_->limits().answer_seconds);
    if (!got) {
        client_->ended(got.error());
        return err(StateError::malformed(could_not));
    }
    if (got->kind == link::says::OK) return emu_core::ok;
    if (got->kind == link::says::REFUSAL) {
        std::string text = lossy(got->payload);
        return err(StateError::malformed(text == NO_TITLE_ID ? text : could_not));
    }
    client_->ended({fmt::format("it said {} for a load", got->kind)});
    return err(StateError::malformed(could_not));
}

std::optional<std::string> ThreeDs::ended() const {
    // end_ takes precedence over the client's own end message.
    if (end_) return end_;
    return client_->end_message();
}

}  // namespace emu_3ds
