#pragma once
// A 3DS game as an emulation core: all emulation happens in the helper process it starts.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "emu_3ds/install.hpp"
#include "emu_3ds/link.hpp"
#include "emu_3ds/shared_pixels.hpp"
#include "emu_core/core.hpp"

namespace emu_3ds {

struct OpenError {
    enum class Kind : uint8_t { Install, Start, Game };
    Kind kind = Kind::Start;
    install::InstallError install;  // Install
    std::string text;               // Start: the reason; Game: the helper's sentence

    // The install error's text, "the 3DS helper could not start: {}", or the sentence alone.
    std::string message() const;
};

// The 11-byte input record of one frame.
std::array<uint8_t, link::INPUT_SIZE> input_record(const emu_core::PlayerInput* input);

// Whether the helper's hello speaks our version of the link.
bool speaks_our_link(std::span<const uint8_t> hello);
// Reads the helper's frame answer into the two screens and the sound: the pixels follow the head
// in the message or, when it says so, are in the shared block. False when the answer is broken.
bool read_frame(std::span<const uint8_t> answer, std::optional<std::span<const uint8_t>> block,
                std::array<emu_core::video::Frame, 2>& screens, emu_core::core::Samples& audio);

class ThreeDs final : public emu_core::Core {
public:
    // Installs the core when needed (with the pins in force), then starts the helper.
    static emu_core::Result<std::unique_ptr<ThreeDs>, OpenError> open(const std::filesystem::path& game,
                                                                      const std::filesystem::path& folder,
                                                                      const std::filesystem::path& console,
                                                                      const std::filesystem::path& exe);
    // Starts the helper with the installed parts and waits for its hello.
    static emu_core::Result<std::unique_ptr<ThreeDs>, OpenError> open_with(
        const std::filesystem::path& game, const std::filesystem::path& folder, const std::filesystem::path& console,
        const std::filesystem::path& exe, const install::Parts& parts, link::Limits limits = {});

    ~ThreeDs() override;

    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return {screens_[0], screens_[1]}; }
    void set_render_scale(uint32_t scale) override;
    void set_texture_upscaling(uint8_t choice) override;
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, std::string> try_save_state(std::vector<uint8_t>& out) override;
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> payload) override;
    bool saves_every_frame() const override { return false; }
    bool checkpoints_while_playing() const override { return false; }
    std::optional<std::string> ended() const override;

    pid_t helper_pid() const { return client_->pid(); }

private:
    ThreeDs(std::unique_ptr<link::Client> client, std::optional<shared_pixels::Mapping> pixels);
    void ask_ok(uint8_t kind, std::span<const uint8_t> payload);
    emu_core::Result<void, std::string> state(std::vector<uint8_t>& out);

    std::optional<std::string> end_;
    std::array<emu_core::video::Frame, 2> screens_;
    std::optional<shared_pixels::Mapping> pixels_;  // unmapped after the client is gone
    std::unique_ptr<link::Client> client_;          // mutable through the pointer, also in save_state
};

}  // namespace emu_3ds
