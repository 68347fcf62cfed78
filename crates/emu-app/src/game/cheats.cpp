// The running game's cheat files: made from a template and edited in the text editor, read into
// the in-game menu's rows, applied per console when their text changed, and switched one cheat
// at a time by rewriting its "[name]" line.

#include "game/cheats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "emu_cheats/cheats.hpp"
#include "emu_core/utf8.hpp"
#include "emu_os/file.hpp"
#include "emu_os/process.hpp"
#include "game/controller.hpp"
#include "game_db/unicode.hpp"

namespace kivrel::game {

namespace cheat_files {

namespace {

// Every line of the template starts with "#", so none of it counts as a header for is_header until
// the player edits it.
constexpr std::string_view TEMPLATE =
    "# Cheats for this game. Each cheat is a [name] line followed by its codes.\n"
    "# Add \"off\" after the name to switch a cheat off. Save this file and\n"
    "# switch back to kivrel to apply it.\n"
    "#\n"
    "# The device is detected from the codes; to choose it, add a tag after the\n"
    "# name: raw (ADDRESS:VALUE in hex, every system), gs (Game Boy GameShark),\n"
    "# gg (Game Boy Game Genie), cb (CodeBreaker), gsa or gsa-raw (GameShark\n"
    "# Advance / Action Replay v1/v2), par3 or par3-raw (Pro Action Replay v3),\n"
    "# ards (Action Replay DS).\n"
    "# Note how to activate a cheat in a comment under its name.\n"
    "#\n"
    "# [Infinite money] ards\n"
    "# # Hold L+R.\n"
    "# 94000130 FCFF0000\n"
    "# 62111938 00000000\n"
    "# B2111938 00000000\n"
    "# 20001DE4 000000FF\n"
    "# D2000000 00000000\n";

// The length of the white space character at the start of s (Unicode white space), 0 if none.
size_t space_at(std::string_view s) {
    // An empty view gives 0, which also ends the loops in trim_start and words.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // ASCII space and the control bytes from tab to carriage return are one byte long.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    // Multi-byte sequences are compared whole, and substr stops at the end of s, so a cut-off
    // sequence at the end gives 0 and nothing is read past it.
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    // A run of three-byte sequences that share their first two bytes, with a third byte from 0x80
    // to 0x8A, is matched as a range instead of one by one.
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[2]);
        if (d >= 0x80 && d <= 0x8A) return 3;
    }
    return 0;
}

// Steps over white space using space_at's lengths, so a multi-byte space is dropped whole and
// never split.
std::string_view trim_start(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    return s;
}

// Splits on the same white space as space_at, and runs of spaces give no empty words. For example,
// "  ards  off" gives "ards" and "off".
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        s = trim_start(s);
        if (s.empty()) break;
        size_t end = 0;
        while (end < s.size() && space_at(s.substr(end)) == 0) ++end;
        out.push_back(s.substr(0, end));
        s.remove_prefix(end);
    }
    return out;
}

}  // namespace

std::string_view cheat_template() { return TEMPLATE; }

// For example, "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "" and "b". Empty lines keep
// their place, so indices match the file's lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        // Only one "\r" right before the "\n" is dropped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Leading white space is skipped, so an indented "[name]" line still counts as a header.
bool is_header(std::string_view line) {
    line = trim_start(line);
    return !line.empty() && line.front() == '[';
}

std::string rewrite_header(std::string_view line, bool on) {
    // Everything up to and including the first "]" is kept byte for byte, leading white space
    // included. A line without "]" comes back unchanged.
    size_t close = line.find(']');
    if (close == std::string_view::npos) return std::string(line);
    std::string out(line.substr(0, close + 1));
    std::vector<std::string_view> kept;
    for (auto w : words(line.substr(close + 1)))
        if (!emu_core::utf8::ascii_iequal(w, "on") && !emu_core::utf8::ascii_iequal(w, "off")) kept.push_back(w);
    if (!on) kept.push_back("off");
    for (size_t i = 0; i < kept.size(); ++i) {
        out += ' ';
        out += kept[i];
    }
    return out;
}

emu_core::Result<std::string, std::string> switch_cheat(std::string_view text, size_t rows, size_t index, bool on) {
    auto all = lines(text);
    std::vector<size_t> headers;
    for (size_t i = 0; i < all.size(); ++i)
        if (is_header(all[i])) headers.push_back(i);
    size_t h = headers.size();
    // The last h rows are taken to be the ones with header lines, so a row before them, or a parse
    // with fewer rows than headers, has no line to rewrite. For example, with rows = 3 and two
    // headers, row 0 is refused and row 2 rewrites the second header.
    if (rows < h || index < rows - h)
        return emu_core::err(std::string("Give these codes a [name] line to switch them here"));
    size_t target = headers[index - (rows - h)];
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
        // Joining with "\n" leaves out any "\r" that lines dropped, so every line end becomes
        // "\n".
        if (i > 0) out += '\n';
        if (i == target)
            out += rewrite_header(all[i], on);
        else
            out += all[i];
    }
    // lines drops the empty piece after a final "\n", so that newline is added back here to keep
    // the file's ending.
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

// Only EFBIG from the capped read gives a refusal. Any other read error, and text that is not
// valid UTF-8, give an empty Read, which callers treat like a missing file.
Read read(const std::string& path) {
    auto bytes = kivrel::persist::read_file(path, kCheatFileCap);
    if (!bytes) {
        if (bytes.error().code != EFBIG) return {};
        return {std::nullopt, fmt::format("cannot read {}: {}", kivrel::persist::text(path), bytes.error().message())};
    }
    std::string text(bytes->begin(), bytes->end());
    if (!kivrel::unicode::valid_utf8(text)) return {};
    return {std::move(text), std::nullopt};
}

std::optional<std::string> read_text(const std::string& path) { return read(path).text; }

}  // namespace cheat_files

namespace fs = std::filesystem;

// paths_, texts_ and refused_ keep the same length, one entry per game file, indexed by console.
CheatFiles::CheatFiles(emu_core::System system, const std::vector<persist::GameFiles>& files) : system_(system) {
    for (const auto& f : files) paths_.push_back(persist::GameFiles::named(f.base, "cht"));
    texts_.resize(paths_.size());
    refused_.resize(paths_.size());
}

std::optional<fs::path> CheatFiles::path(size_t console) const {
    if (console >= paths_.size()) return std::nullopt;
    return paths_[console];
}

std::optional<std::string> CheatFiles::reload(std::vector<emulator::Command>& commands) {
    size_t consoles = paths_.size();
    std::vector<std::string> messages;
    for (size_t i = 0; i < consoles; ++i) {
        cheat_files::Read file = cheat_files::read(paths_[i].string());
        std::optional<std::string>& read = file.text;
        std::string label = consoles == 1 ? std::string("Cheats") : fmt::format("Player {} cheats", i + 1);
        // An oversize file clears the console's cheats only if a text had been applied (an empty
        // Cheats command). Its notice is added only on the first refusal in a row, and refused_ is
        // reset as soon as the file reads normally.
        if (file.refusal) {
            if (!refused_[i]) messages.push_back(fmt::format("{} not applied: {}", label, *file.refusal));
            if (texts_[i]) commands.emplace_back(emulator::Command::Cheats{i, {}});
            texts_[i].reset();
            refused_[i] = true;
            continue;
        }
        refused_[i] = false;
        std::string text;
        // A missing file is parsed as empty text only when a text had been applied, which clears
        // the cheats once. After that texts_ is none and the file is skipped.
        if (!read) {
            if (!texts_[i]) continue;
        } else {
            // Unchanged text gives neither a command nor a note.
            if (texts_[i] && *texts_[i] == *read) continue;
            text = *read;
        }
        auto parsed = emu_cheats::parse(system_, text);
        if (parsed) {
            size_t on = 0;
            for (const auto& c : *parsed) on += c.enabled ? 1 : 0;
            messages.push_back(fmt::format("{}: {} on", label, on));
            commands.emplace_back(emulator::Command::Cheats{i, std::move(*parsed)});
        } else {
            messages.push_back(fmt::format("{} not applied: {}", label, parsed.error().message()));
        }
        // The text is stored even when parsing failed, so the same broken file is not reported
        // again on every reload. A missing file stores none.
        texts_[i] = std::move(read);
    }
    if (messages.empty()) return std::nullopt;
    return join(messages);
}

// Reads the file again on each call instead of using texts_, so the menu shows the file as it is
// now, even before reload applies it.
std::vector<CheatRow> CheatFiles::rows(size_t console) const {
    std::vector<CheatRow> rows;
    auto file = path(console);
    if (!file) return rows;
    std::string text = cheat_files::read_text(file->string()).value_or("");
    auto parsed = emu_cheats::parse(system_, text);
    if (!parsed) return rows;
    for (const auto& c : *parsed) rows.push_back({c.name, c.enabled});
    return rows;
}

emu_core::Result<void, std::string> CheatFiles::toggle(size_t console, size_t index) {
    auto file = path(console);
    if (!file) return emu_core::ok;
    // Rows come from the current file, so index and the on state being flipped match the text
    // switched below.
    auto all = rows(console);
    if (index >= all.size()) return emu_core::ok;
    std::string text = cheat_files::read_text(file->string()).value_or("");
    auto switched = cheat_files::switch_cheat(text, all.size(), index, !all[index].on);
    if (!switched) return emu_core::err(std::move(switched.error()));
    const std::string& out = *switched;
    // The new text is checked against the cheat file cap before the atomic write. Either failure
    // becomes the player's notice.
    auto written = emu_os::file::fits(cheat_files::kCheatFileCap, out.size());
    if (written)
        written = emu_os::file::write_atomic(
            *file, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (!written)
        return emu_core::err(fmt::format("Cannot save {}: {}", persist::text(*file), written.error().message()));
    return emu_core::ok;
}

emu_core::Result<fs::path, std::string> CheatFiles::make(size_t console) {
    auto file = path(console);
    if (!file) return emu_core::err(std::string("Open a game first, then edit its cheats"));
    auto fail = [&](const std::string& why) {
        return emu_core::err(fmt::format("Cannot open {}: {}", persist::text(*file), why));
    };
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // overwritten and EEXIST counts as success.
    int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        auto body = cheat_files::cheat_template();
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = ::write(fd, body.data() + done, body.size() - done);
            // An interrupted write is retried, and a write of zero bytes stops the loop instead of
            // spinning.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::string why = n < 0 ? std::strerror(errno) : std::string("nothing could be written");
                ::close(fd);
                return fail(why);
            }
            done += static_cast<size_t>(n);
        }
        // A failing close is reported the same way as a failed write.
        if (::close(fd) != 0) return fail(std::strerror(errno));
    } else if (errno != EEXIST) {
        return fail(std::strerror(errno));
    }
    return *file;
}

// The success value is also a notice for the player, not a path.
emu_core::Result<std::string, std::string> CheatFiles::edit(size_t console) {
    auto made = make(console);
    if (!made) return emu_core::err(std::move(made.error()));
    auto opened = emu_os::process::open_in_text_editor(*made);
    if (!opened) return emu_core::err(fmt::format("Cannot open {}: {}", persist::text(*made), opened.error().message()));
    return fmt::format("Editing {}; save it and switch back to apply", persist::file_name(*made));
}

}  // namespace kivrel::game
