#pragma once
// The RPG Maker core: a game played by a private copy of the user's mkxp-z player, linked to the
// emulator so the session runs it like any other core.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emu_mkxp/audio.hpp"
#include "emu_mkxp/error.hpp"
#include "emu_mkxp/link.hpp"
#include "emu_mkxp/player.hpp"

namespace emu_mkxp {

// The process-wide one-screen list of a size: the same list for the same size, never freed.
const std::vector<emu_core::video::ScreenSize>& screens_of(uint16_t width, uint16_t height);

struct Options {
    link::Limits limits;
    player::Runner runner = player::run;
};

class Mkxp final : public emu_core::Core {
public:
    // Opens the game (a game folder, the player app inside one, or a randomizer run folder) with its
    // player kept in `players` (the RPG Maker data folder), and waits for its first picture.
    static emu_core::Result<std::unique_ptr<Mkxp>, Error> open(const std::filesystem::path& game,
                                                               const std::filesystem::path& players,
                                                               const Options& options = {});

    // The hello's save folder, if any, then the folder the player plays.
    std::vector<std::filesystem::path> save_folders() const { return save_folders_; }
    const std::shared_ptr<audio::Tap>& tap() const { return capture_->tap(); }
    const player::Player& player() const { return player_; }

    emu_core::CoreInfo info() const override { return info_; }
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return {frame_}; }
    void reset() override { pending_reset_ = true; }
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> payload) override;
    emu_core::Result<void, std::string> try_save_state(std::vector<uint8_t>& out) override;
    bool saves_every_frame() const override { return false; }
    std::optional<std::string> ended() const override { return ended_; }

    ~Mkxp() override;

private:
    Mkxp(player::Player player, link::Link link, std::unique_ptr<audio::Capture> capture)
        : player_(std::move(player)), link_(std::move(link)), capture_(std::move(capture)) {}
    void read_frame();
    void end_with(const emu_os::IoError& error) const;
    emu_core::Result<void, std::string> take_state(std::vector<uint8_t>& out) const;

    player::Player player_;
    mutable link::Link link_;
    std::unique_ptr<audio::Capture> capture_;
    emu_core::CoreInfo info_;
    emu_core::video::Frame frame_;
    std::vector<uint8_t> buffer_;
    std::vector<std::filesystem::path> save_folders_;
    mutable std::optional<std::string> ended_;
    bool pending_reset_ = false;
};

}  // namespace emu_mkxp
