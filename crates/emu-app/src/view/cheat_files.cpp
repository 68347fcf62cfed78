// The running game's cheat files: made from a template and edited in the text editor, read into
// the in-game menu's rows, applied per console when their text changed, and switched one cheat
// at a time by rewriting its "[name]" line.

#include "view/cheat_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "emu_cheats/cheats.hpp"
#include "emu_os/file.hpp"
#include "emu_os/process.hpp"
#include "game_db/unicode.hpp"
#include "persist/persist.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"
#include "emu_core/utf8.hpp"

namespace kivrel::view {

namespace cheat_files {

namespace {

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
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[2]);
        if (d >= 0x80 && d <= 0x8A) return 3;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (size_t n = space_at(s)) s.remove_prefix(n);
    return s;
}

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

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool is_header(std::string_view line) {
    line = trim_start(line);
    return !line.empty() && line.front() == '[';
}

std::string rewrite_header(std::string_view line, bool on) {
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
    if (rows < h || index < rows - h)
        return emu_core::err(std::string("Give these codes a [name] line to switch them here"));
    size_t target = headers[index - (rows - h)];
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out += '\n';
        if (i == target)
            out += rewrite_header(all[i], on);
        else
            out += all[i];
    }
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::optional<std::string> read_text(const std::string& path) {
    auto bytes = kivrel::persist::read_file(path);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!kivrel::unicode::valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace cheat_files

namespace {

// The cheat file of console i, or of the current player's console.
std::optional<std::filesystem::path> cheat_path(const Session& s, size_t console) {
    if (console >= s.files.size()) return std::nullopt;
    return kivrel::persist::GameFiles::named(s.files[console].base, "cht");
}

size_t player_console(const EmulatorView& v, const Session& s) {
    size_t player = v.input ? v.input->in.player : 0;
    size_t last = s.console_paths.empty() ? 0 : s.console_paths.size() - 1;
    return std::min(player, last);
}

}  // namespace

std::vector<game_menu::CheatRow> EmulatorView::menu_cheats() {
    std::vector<game_menu::CheatRow> rows;
    Session* s = game.session();
    if (!s) return rows;
    auto path = cheat_path(*s, player_console(*this, *s));
    if (!path) return rows;
    std::string text = cheat_files::read_text(path->string()).value_or("");
    auto parsed = emu_cheats::parse(s->info.system, text);
    if (!parsed) return rows;
    for (const auto& c : *parsed) rows.push_back({c.name, c.enabled});
    return rows;
}

std::optional<std::string> EmulatorView::reload_cheats(Cx&) {
    Session* s = game.session();
    if (!s) return std::nullopt;
    size_t consoles = s->files.size();
    if (s->cheat_texts.size() < consoles) s->cheat_texts.resize(consoles);
    std::vector<std::string> messages;
    for (size_t i = 0; i < consoles; ++i) {
        auto path = cheat_path(*s, i);
        std::optional<std::string> read = cheat_files::read_text(path->string());
        std::string text;
        if (!read) {
            if (!s->cheat_texts[i]) continue;
        } else {
            if (s->cheat_texts[i] && *s->cheat_texts[i] == *read) continue;
            text = *read;
        }
        std::string label = consoles == 1 ? std::string("Cheats") : fmt::format("Player {} cheats", i + 1);
        auto parsed = emu_cheats::parse(s->info.system, text);
        if (parsed) {
            size_t on = 0;
            for (const auto& c : *parsed) on += c.enabled ? 1 : 0;
            messages.push_back(fmt::format("{}: {} on", label, on));
            std::vector<kivrel::emulator::Command> commands;
            commands.emplace_back(kivrel::emulator::Command::Cheats{i, std::move(*parsed)});
            send_all(std::move(commands));
        } else {
            messages.push_back(fmt::format("{} not applied: {}", label, parsed.error().message()));
        }
        s->cheat_texts[i] = std::move(read);
    }
    if (messages.empty()) return std::nullopt;
    return join_notes(messages);
}

void EmulatorView::refresh_menu_cheats(Cx& cx) {
    if (!game_menu) return;
    auto rows = menu_cheats();
    game_menu->menu.update(cx.app(), [&](game_menu::GameMenu& m, game_menu::GameMenu::Cx& mcx) {
        m.set_cheats(std::move(rows));
        mcx.notify();
    });
    cx.notify();
}

void EmulatorView::toggle_cheat(size_t index, Cx& cx) {
    Session* s = game.session();
    if (!s) return;
    auto path = cheat_path(*s, player_console(*this, *s));
    if (!path) return;
    auto rows = menu_cheats();
    if (index >= rows.size()) return;
    std::string text = cheat_files::read_text(path->string()).value_or("");
    auto switched = cheat_files::switch_cheat(text, rows.size(), index, !rows[index].on);
    if (!switched) {
        show_for(switched.error(), false, cx);
        return;
    }
    const std::string& out = *switched;
    auto written = emu_os::file::write_atomic(
        *path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (!written) {
        show_for(fmt::format("Cannot save {}: {}", kivrel::persist::text(*path), written.error().message()), false,
                 cx);
        return;
    }
    if (auto note = reload_cheats(cx)) show_for(std::move(*note), false, cx);
    refresh_menu_cheats(cx);
}

void EmulatorView::edit_cheats(Cx& cx) {
    Session* s = game.session();
    if (!s) {
        show_for("Open a game first, then edit its cheats", false, cx);
        return;
    }
    auto path = cheat_path(*s, player_console(*this, *s));
    if (!path) return;
    auto fail = [&](const std::string& why) {
        show_for(fmt::format("Cannot open {}: {}", kivrel::persist::text(*path), why), false, cx);
    };
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        auto body = cheat_files::cheat_template();
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = ::write(fd, body.data() + done, body.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::string why = std::strerror(errno);
                ::close(fd);
                fail(why);
                return;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    } else if (errno != EEXIST) {
        fail(std::strerror(errno));
        return;
    }
    auto opened = emu_os::process::open_in_text_editor(*path);
    if (!opened) {
        fail(opened.error().message());
        return;
    }
    show_for(fmt::format("Editing {}; save it and switch back to apply", kivrel::persist::file_name(*path)), false,
             cx);
}

}  // namespace kivrel::view
