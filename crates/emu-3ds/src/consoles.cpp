/*
 * Manages per-game console folders on disk: it finds a game's own console folder beside it, seeds
 * a new console from another one, installs mod folders and locates save data. copy_tree is the
 * shared recursive copier. It merges into the target, never overwrites an existing entry and skips
 * anything that is neither a regular file nor a directory. SaveData::of reads the game header to
 * build title and extdata paths relative to the sdmc root. folders() then looks for those paths
 * two directory levels below that root, and files() and copy_to both work from that list.
 */
#include "emu_3ds/consoles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "emu_3ds/header.hpp"
#include "emu_os/folders.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds {

namespace {

IoError os_err(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// The root that SaveData searches and that copy_to writes into.
fs::path sdmc_root(const fs::path& console) { return console / "Azahar" / "sdmc" / "Nintendo 3DS"; }

}  // namespace

// Returns nullopt when the OS gives no data folder; otherwise it appends two fixed subfolders.
std::optional<fs::path> data_dir() {
    auto d = emu_os::data_dir();
    if (!d) return std::nullopt;
    return *d / "kivrel" / "3DS";
}

// Example: "games/foo.3ds" gives "games/foo.console" when that is a directory, and a name with no
// extension gets ".console" appended. Any filesystem error makes is_directory false, so the
// fallback is returned.
fs::path console_of(const fs::path& game, const fs::path& fallback) {
    fs::path own = game;
    own.replace_extension("console");
    std::error_code ec;
    if (fs::is_directory(own, ec)) return own;
    return fallback;
}

// Copies merge rather than replace: files already at the target are kept and subfolders are merged
// recursively. Since symlink_status is used, symlinks are neither followed nor copied. The first
// error stops the copy and leaves whatever was already copied in place.
IoResult<void> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return err(os_err(ec));
    fs::directory_iterator it(from, ec);
    if (ec) return err(os_err(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(os_err(ec));
        auto type = it->symlink_status(ec).type();
        if (ec) return err(os_err(ec));
        fs::path target = to / it->path().filename();
        if (type == fs::file_type::regular) {
            // symlink_status makes a dangling link at the target count as existing, so it is never
            // replaced. skip_existing keeps copy_file from failing if the target appears between
            // this check and the copy.
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            fs::copy_file(it->path(), target, fs::copy_options::skip_existing, ec);
            if (ec) return err(os_err(ec));
        } else if (type == fs::file_type::directory) {
            auto r = copy_tree(it->path(), target);
            if (!r) return r;
        }
    }
    // A failed increment can end the loop before the check inside it runs, so ec is checked once
    // more here.
    if (ec) return err(os_err(ec));
    return emu_core::ok;
}

// Walks depth-first with an explicit stack, without recursion, and collects regular files only, in
// directory order and unsorted. The walk is best effort: unreadable folders and entries are
// skipped silently, symlinks are not followed, and a missing folder gives an empty list.
std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        fs::path f = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(f, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code tec;
            auto type = it->symlink_status(tec).type();
            if (tec) continue;
            if (type == fs::file_type::directory) stack.push_back(it->path());
            else if (type == fs::file_type::regular) out.push_back(it->path());
        }
    }
    return out;
}

// Copies the top level of the source's emulator folder except "sdmc" and "load", so saves and mods
// do not carry over. Unlike copy_tree, unreadable entries are skipped and a failed increment stops
// the walk quietly.
IoResult<void> new_console(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to / "Azahar", ec);
    if (ec) return err(os_err(ec));
    fs::directory_iterator it(from / "Azahar", ec);
    // A source without that folder is not an error: the new console just starts with the empty
    // folder created above.
    if (ec) return emu_core::ok;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name == "sdmc" || name == "load") continue;
        std::error_code tec;
        auto type = it->symlink_status(tec).type();
        if (tec) continue;
        if (type == fs::file_type::directory) {
            auto r = copy_tree(it->path(), to / "Azahar" / name);
            if (!r) return r;
        } else if (type == fs::file_type::regular) {
            fs::path target = to / "Azahar" / name;
            if (fs::exists(fs::symlink_status(target, tec))) continue;
            fs::copy_file(it->path(), target, fs::copy_options::skip_existing, tec);
            if (tec) return err(os_err(tec));
        }
    }
    return emu_core::ok;
}

fs::path mods_dir(const fs::path& console) { return console / "Azahar" / "load" / "mods"; }

// std::filesystem gives an empty filename for a path with a trailing separator such as
// "/x/MyMod/", so such a path is rejected here along with "." and "..".
IoResult<void> add_mod(const fs::path& console, const fs::path& mod) {
    fs::path name = mod.filename();
    if (name.empty() || name == "." || name == "..")
        return err(IoError::with_text(EINVAL, "the mod's folder has no name"));
    // Copies into a folder of the same name, merged with any existing mod there without
    // overwriting its files.
    return copy_tree(mod, mods_dir(console) / name);
}

// True when the mods folder exists and holds at least one entry of any type.
bool has_mod(const fs::path& console) {
    std::error_code ec;
    fs::directory_iterator it(mods_dir(console), ec);
    return !ec && it != fs::directory_iterator();
}

// True when any regular file exists anywhere under sdmc.
bool has_saves(const fs::path& console) { return !files_under(console / "Azahar" / "sdmc").empty(); }

// Each ID is split into its high and low 32 bits, each written as 8 hex digits: lowercase for
// title, uppercase for extdata. Example: title_id 0x0004000000123400 gives
// title/00040000/00123400/data.
std::vector<fs::path> save_folders(std::optional<uint64_t> title_id, std::optional<uint64_t> extdata_id) {
    std::vector<fs::path> out;
    if (title_id)
        out.push_back(fs::path("title") / fmt::format("{:08x}", uint32_t(*title_id >> 32)) /
                      fmt::format("{:08x}", uint32_t(*title_id)) / "data");
    if (extdata_id)
        out.push_back(fs::path("extdata") / fmt::format("{:08X}", uint32_t(*extdata_id >> 32)) /
                      fmt::format("{:08X}", uint32_t(*extdata_id)));
    return out;
}

SaveData SaveData::of(const fs::path& game, const fs::path& console) {
    std::vector<fs::path> relative;
    // When the header cannot be read, relative stays empty and folders() returns nothing.
    if (auto h = header::read(game)) relative = save_folders(h->title_id, h->extdata_id);
    return SaveData(sdmc_root(console), std::move(relative));
}

std::vector<fs::path> SaveData::folders() const {
    std::vector<fs::path> out;
    if (relative_.empty()) return out;
    std::error_code ec;
    fs::directory_iterator first(root_, ec);
    if (ec) return out;
    for (; first != fs::directory_iterator(); first.increment(ec)) {
        if (ec) break;
        std::error_code e1;
        if (!first->is_directory(e1)) continue;
        fs::directory_iterator second(first->path(), e1);
        if (e1) continue;
        for (; second != fs::directory_iterator(); second.increment(e1)) {
            if (e1) break;
            std::error_code e2;
            if (!second->is_directory(e2)) continue;
            for (const auto& r : relative_) {
                fs::path p = second->path() / r;
                if (fs::is_directory(p, e2)) out.push_back(p);
            }
        }
    }
    return out;
}

std::vector<fs::path> SaveData::files() const {
    std::vector<fs::path> out;
    for (const auto& f : folders()) {
        auto more = files_under(f);
        out.insert(out.end(), more.begin(), more.end());
    }
    // Sorting gives an order that does not depend on the order of directory iteration.
    std::sort(out.begin(), out.end());
    return out;
}

// Recreates each found folder at the same relative place under the other console's root, merged
// without overwriting.
IoResult<void> SaveData::copy_to(const fs::path& console) const {
    fs::path target = sdmc_root(console);
    for (const auto& f : folders()) {
        fs::path rel = f.lexically_relative(root_);
        // Skips any folder that lies lexically outside root_.
        if (rel.empty() || *rel.begin() == "..") continue;
        auto r = copy_tree(f, target / rel);
        if (!r) return r;
    }
    return emu_core::ok;
}

}  // namespace emu_3ds
