#pragma once
// The private copy of the user's mkxp-z player each game runs in, and the player's lifetime.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_mkxp/error.hpp"
#include "emu_mkxp/run.hpp"
#include "emu_os/file.hpp"

namespace emu_mkxp::player {

using Pairs = std::vector<std::pair<std::string, std::string>>;
template <class T>
using Result = emu_core::Result<T, Error>;

// A program and its arguments (the program itself not among them).
struct Command {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Command&) const = default;
};
// Runs a command to its end; `run` is the real one, tests record instead.
using Runner = std::function<Result<void>(const Command&)>;

// Runs the command, collecting its output. Step text "running {file name}"; a failed exit is an
// error whose text is its trimmed standard error.
Result<void> run(const Command& command);

// The player key of a folder: CRC-32 of its path's bytes as eight upper-case hexadecimal digits.
std::string key_of(const std::filesystem::path& folder);

// The stamp a copy of `app` carries: the app's path, its Info.plist's modification time, the edits.
emu_core::Result<std::string, emu_os::IoError> stamp_of(const std::filesystem::path& app);

// Copies the user's app to `copy` (through "<copy>.new") unless the stamp beside it ("<copy>.source")
// says the copy is current.
Result<void> copy_player(const std::filesystem::path& app, const std::filesystem::path& copy, const std::string& key,
                         const Runner& runner = run);

// Writes the bytes unless the file already holds them; true when it wrote.
emu_core::Result<bool, emu_os::IoError> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// Signing a copy applies to macOS app bundles only: on Linux nothing is done.
Result<void> sign(const std::filesystem::path& app);

// The running player process: our child, in a session and process group of its own.
struct Child;

class Player {
public:
    // Everything up to a started player: the copy, its settings, the lock, the paths.
    static Result<Player> prepare(const std::filesystem::path& played, const std::filesystem::path& players,
                                  const std::optional<std::pair<std::filesystem::path, run::Run>>& run,
                                  const Runner& runner = player::run);

    // Starts the copy's executable with our environment plus the pairs, ALSOFT_CONF and
    // KIVREL_HIDE_WINDOW, reading /dev/null, writing the two logs, in "Contents/Game".
    Result<void> start(const Pairs& environment);
    // Kills the player's process group and reaps it.
    void stop() const;
    // Lets the player end by itself; kills it if it is still there after `grace`.
    void stop_soon(std::chrono::milliseconds grace = std::chrono::seconds(2)) const;
    void forget_socket() const;
    // Whether the started player has ended (reaped when it has).
    bool ended() const;
    // The sentence the user sees when the link failed with this error.
    std::string why_it_ended(const emu_os::IoError& error) const;

    // The last line of the error log that says something: not empty, no "warning:", no "[" start.
    static std::optional<std::string> last_line(const std::filesystem::path& log);

    const std::filesystem::path& copy() const { return copy_; }
    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& fifo() const { return fifo_; }
    const std::filesystem::path& sound_settings() const { return sound_settings_; }
    const std::filesystem::path& log() const { return log_; }
    const std::filesystem::path& error_log() const { return error_log_; }
    std::optional<uint32_t> pid() const { return pid_; }
    void set_pid(uint32_t pid) { pid_ = pid; }
    // The child process we started, if any (-1 when none).
    pid_t child() const;

    Player(Player&&) noexcept = default;
    Player& operator=(Player&&) noexcept = default;
    ~Player();

private:
    Player() = default;
    std::filesystem::path copy_, socket_, fifo_, sound_settings_, log_, error_log_;
    std::optional<uint32_t> pid_;  // as the hello said; kept, never used for killing
    std::shared_ptr<Child> child_;
    emu_os::file::File lock_;
};

}  // namespace emu_mkxp::player
