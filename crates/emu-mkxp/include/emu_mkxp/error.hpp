#pragma once
// Why an RPG Maker game could not be opened, and the kinds of I/O error the runner tells apart.

#include <cerrno>
#include <filesystem>
#include <string>

#include "emu_os/error.hpp"

namespace emu_mkxp {

// The error codes of the runner's own I/O errors (their texts say the rest).
namespace io {
inline constexpr int TIMED_OUT = ETIMEDOUT;      // a link limit passed (EAGAIN counts the same)
inline constexpr int INVALID_DATA = EBADMSG;     // the other end sent something it must not
inline constexpr int INVALID_INPUT = EINVAL;     // we were asked to send something we must not
inline constexpr int UNEXPECTED_END = ENODATA;   // a read came short: the other end closed the link
inline constexpr int OTHER = EIO;                // a program failed; the text is its error output

inline emu_os::IoError error(int code, std::string text) { return emu_os::IoError::with_text(code, std::move(text)); }
bool timed_out(const emu_os::IoError& e);
bool closed(const emu_os::IoError& e);
}  // namespace io

struct Error {
    enum class Kind : uint8_t { NotAGame, Io, Settings, DidNotStart };
    Kind kind = Kind::Io;
    std::filesystem::path path;  // NotAGame
    std::string what;            // Io: the step
    emu_os::IoError source;      // Io
    std::string text;            // Settings, DidNotStart

    static Error not_a_game(std::filesystem::path p) { return {Kind::NotAGame, std::move(p), {}, {}, {}}; }
    static Error io(std::string what, emu_os::IoError source) {
        return {Kind::Io, {}, std::move(what), std::move(source), {}};
    }
    static Error settings(std::string t) { return {Kind::Settings, {}, {}, {}, std::move(t)}; }
    static Error did_not_start(std::string t) { return {Kind::DidNotStart, {}, {}, {}, std::move(t)}; }

    // "{} is not an RPG Maker game set up for mkxp-z: it needs a Game.ini and a player app",
    // "{what}: {source}", "the game's mkxp.json: {}", "the game did not start: {}".
    std::string message() const;
    // The variant with its fields, as "Io { what: ..., source: ... }".
    std::string debug() const;
};

}  // namespace emu_mkxp
