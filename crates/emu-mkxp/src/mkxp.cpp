/*
 * Runs a game in a separate player process and drives it one frame at a time over the link.
 * Mkxp::open finds the game, prepares and starts the player, waits for its connection and hello,
 * then reads a first frame. After that, run_frame sends a step command and reads the frame back,
 * and take_state and load_state send save and load commands on the same link. Once any link call
 * fails, ended_ holds the reason and no further command is sent.
 */
#include "emu_mkxp/mkxp.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"
#include "text.hpp"

namespace emu_mkxp {

namespace fs = std::filesystem;
using emu_core::err;

// Returns one shared list per screen size; entries are never freed, so the reference stays valid
// for the rest of the program, and the mutex lets several callers ask at once.
const std::vector<emu_core::video::ScreenSize>& screens_of(uint16_t width, uint16_t height) {
    static std::mutex mutex;
    static std::map<std::pair<uint16_t, uint16_t>, std::vector<emu_core::video::ScreenSize>*> made;
    std::lock_guard<std::mutex> l(mutex);
    auto& list = made[{width, height}];
    // operator[] inserts a null pointer for a new size, which is replaced here by a one-entry
    // list.
    if (!list) list = new std::vector<emu_core::video::ScreenSize>{{width, height}};
    return *list;
}

namespace {
std::optional<fs::path> made_absolute(const fs::path& p) {
    if (p.empty()) return std::nullopt;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    return a;
}
}  // namespace

emu_core::Result<std::unique_ptr<Mkxp>, Error> Mkxp::open(const fs::path& game_path, const fs::path& players_path,
                                                         const Options& options) {
    auto game = made_absolute(game_path);
    // An empty path, or one that cannot be made absolute, is reported as not found.
    if (!game) return err(Error::io(fmt::format("finding {}", text::lossy(game_path.native())),
                                    emu_os::IoError::from_errno(ENOENT)));
    auto players = made_absolute(players_path);
    if (!players) return err(Error::io(fmt::format("finding {}", text::lossy(players_path.native())),
                                       emu_os::IoError::from_errno(ENOENT)));
    auto folder = game_folder(*game);
    if (!folder) return err(Error::not_a_game(*game));

    std::optional<std::pair<fs::path, run::Run>> run;
    fs::path played = *folder;
    // With a run file, the game it names is what gets played, while the run's folder is handed
    // along with it for the key and settings.
    if (auto r = run::Run::read(*folder)) {
        played = r->game;
        run.emplace(*folder, std::move(*r));
    }
    auto prepared = player::Player::prepare(played, *players, run, options.runner);
    if (!prepared) return err(std::move(prepared).error());
    player::Player player = std::move(prepared.value());

    auto listener = link::listen(player.socket());
    if (!listener) return err(Error::io("listening for the game", std::move(listener).error()));
    auto capture = audio::Capture::start(player.fifo(), player.sound_settings());
    // forget_socket removes the socket file on each failure after listening, so none is left
    // behind.
    if (!capture) {
        player.forget_socket();
        return err(Error::io("setting up the game's sound", std::move(capture).error()));
    }
    auto environment = listener->environment();
    if (!environment) {
        player.forget_socket();
        return err(Error::io("listening for the game", std::move(environment).error()));
    }
    if (auto started = player.start(*environment); !started) {
        player.forget_socket();
        return err(std::move(started).error());
    }

    std::optional<link::Link> link;
    std::optional<link::Hello> hello;
    std::optional<emu_os::IoError> failed;
    if (auto accepted = link::accept_while(*listener, options.limits, [&] { return player.ended(); });
        !accepted) {
        failed = std::move(accepted).error();
    } else {
        link.emplace(std::move(accepted.value()));
        if (auto limited = link->set_limits(options.limits.io); !limited) {
            failed = std::move(limited).error();
        } else if (auto said = link->hello(); !said) {
            failed = std::move(said).error();
        } else {
            hello = std::move(said.value());
        }
    }
    // The socket file is no longer needed once the game has connected or failed to, so it is
    // removed on both paths.
    player.forget_socket();
    if (failed) {
        std::string why = player.why_it_ended(*failed);
        // stop kills the player at once, since it is of no use without a working link.
        player.stop();
        return err(Error::did_not_start(why));
    }

    player.set_pid(hello->pid);
    std::unique_ptr<Mkxp> core(new Mkxp(std::move(player), std::move(*link), std::move(capture.value())));
    // The bridge's own save folder, when it sent one, is listed before the game folder.
    if (hello->save_folder) core->save_folders_.push_back(*hello->save_folder);
    core->save_folders_.push_back(played);
    core->info_.touch_screen = std::nullopt;
    core->info_.screens = screens_of(hello->width, hello->height);
    core->info_.players = 1;
    // A frame rate of 0 is raised to 1 so the clock is never zero.
    core->info_.clock_hz = std::max<uint32_t>(hello->frame_rate, 1);
    core->info_.cycles_per_frame = 1;
    core->info_.sample_rate = audio::RATE;
    core->info_.state_version = 1;
    core->info_.system = emu_core::System::RpgMaker;
    core->frame_ = emu_core::video::Frame(hello->width, hello->height);
    // Four bytes per pixel: a 640×480 game needs 1,228,800 bytes per frame.
    core->buffer_.assign(static_cast<size_t>(hello->width) * hello->height * 4, 0);
    core->read_frame();
    if (core->ended_) {
        std::string why = *core->ended_;
        // Dropping the core runs its destructor, which shuts the link and gives the player its
        // grace period to end.
        core.reset();
        return err(Error::did_not_start(why));
    }
    return core;
}

void Mkxp::end_with(const emu_os::IoError& error) const { ended_ = player_.why_it_ended(error); }

void Mkxp::read_frame() {
    if (auto r = link_.read_exact(buffer_); !r) {
        end_with(r.error());
        return;
    }
    // Bytes 0, 1 and 2 of each pixel are red, green and blue and the fourth is ignored: 10 20 30
    // becomes 0xFF0A141E.
    size_t n = std::min(buffer_.size() / 4, frame_.pixels.size());
    const uint8_t* p = buffer_.data();
    uint32_t* out = frame_.pixels.data();
    for (size_t i = 0; i < n; ++i, p += 4)
        out[i] = 0xFF000000u | static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

void Mkxp::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    if (!ended_) {
        // Only the first player's buttons are sent, low byte first: 0x0102 goes out as 0x02 then
        // 0x01.
        uint16_t buttons = inputs.empty() ? 0 : inputs[0].buttons.bits;
        uint8_t command[4] = {link::STEP, static_cast<uint8_t>(pending_reset_ ? link::RESET : 0),
                              static_cast<uint8_t>(buttons), static_cast<uint8_t>(buttons >> 8)};
        // A requested reset rides along with the next step only, once.
        pending_reset_ = false;
        if (auto r = link_.write_all(command); !r)
            end_with(r.error());
        else
            read_frame();
    }
    // Sound is drained even after the game has ended.
    capture_->drain(audio);
}

emu_core::Result<void, std::string> Mkxp::take_state(std::vector<uint8_t>& out) const {
    if (ended_) return err(*ended_);
    auto answer = link_.save();
    if (!answer) {
        end_with(answer.error());
        return err(*ended_);
    }
    // A refusal is returned as an error but leaves ended_ unset, so the game plays on.
    if (auto* state = std::get_if<link::SaveAnswer::State>(&answer->answer)) {
        out.insert(out.end(), state->bytes.begin(), state->bytes.end());
        return emu_core::ok;
    }
    return err(std::get<link::SaveAnswer::Refused>(answer->answer).text);
}

emu_core::Result<void, std::string> Mkxp::try_save_state(std::vector<uint8_t>& out) { return take_state(out); }

// Errors are dropped here; out is left as it was when no state came.
void Mkxp::save_state(std::vector<uint8_t>& out) const { (void)take_state(out); }

emu_core::Result<void, emu_core::StateError> Mkxp::load_state(std::span<const uint8_t> payload) {
    if (ended_) return err(emu_core::StateError::malformed("the game has stopped"));
    emu_core::Result<void, emu_os::IoError> sent = emu_core::ok;
    if (payload.size() > link::LARGEST_STATE) {
        // Refused here, before anything is sent: the game plays on.
        return err(emu_core::StateError::malformed("the state is too big"));
    }
    uint32_t n = static_cast<uint32_t>(payload.size());
    // The length goes out little-endian after the command: 70000 bytes is sent as 0x70 0x11 0x01
    // 0x00.
    uint8_t head[8] = {link::LOAD, 0, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    sent = link_.write_all(head);
    if (sent) sent = link_.write_all(payload);
    // A failed write sets ended_, so every later call reports the game as stopped.
    if (!sent) {
        end_with(sent.error());
        return err(emu_core::StateError::malformed("the game stopped before it took the state"));
    }
    return emu_core::ok;
}

Mkxp::~Mkxp() {
    // The link is shut before the player is given its grace period to end.
    link_.shut_down();
    player_.stop_soon();
}

}  // namespace emu_mkxp
