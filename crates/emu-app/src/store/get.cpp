// Getting an offer: the download into a work folder, unpacking or moving it into the offer's
// install folder, the cover, and the library records of the installed games.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "archive/archive.hpp"
#include "emu_3ds/header.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/file.hpp"
#include "game_db/unicode.hpp"
#include "leftovers/leftovers.hpp"
#include "library/files.hpp"
#include "store/store.hpp"

namespace kivrel::store {

namespace {

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

int rank_3ds(const fs::path& p) {
    std::string ext = ascii_lower(p.extension().string());
    if (ext == ".3dsx") return 0;
    if (ext == ".cia") return 1;
    if (emu_3ds::is_game(p)) return 2;
    return 3;
}

// Whether the file starts with a ZIP local header ("PK" 3 4).
bool zip_magic(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[4];
    if (!in.read(head, 4)) return false;
    return head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

// The first picture of the offer that gives a cached PNG; none on the first error.
std::optional<fs::path> cover_of(const Offer& offer, const fs::path& cache) {
    for (const auto& address : offer.pictures) {
        auto got = download_picture(cache, address);
        if (!got) return std::nullopt;
        if (*got) return **got;
    }
    return std::nullopt;
}

// Downloads, unpacks or moves; the installed paths or a message. `wrote` gets the files it wrote (not
// those it found in place already).
std::variant<std::vector<fs::path>, std::string> install(const Offer& offer, const fs::path& games,
                                                         const fs::path& work, std::vector<fs::path>& wrote) {
    const std::string& title = offer.title;
    fs::path download = work / offer.file;

    emu_os::fetch::Download d;
    d.url = offer.url;
    d.max_filesize = offer.platform == Platform::N3ds ? archive::kCap3ds : archive::kCap;
    d.max_time = 600;
    d.allow = emu_os::fetch::Allow::HttpsOnly;
    d.large = true;
    if (auto got = d.to_file(download); !got) {
        const auto& e = got.error();
        using K = emu_os::fetch::Error::Kind;
        std::string why;
        if (e.kind == K::Status) {
            std::string status(kivrel::unicode::trim(e.text));
            if (status == "404") return fmt::format("{} is no longer offered", title);
            why = fmt::format("cannot download {}: HTTP status \"{}\"", offer.url, status);
        } else if (e.kind == K::Spawn) {
            why = e.message();
        } else {
            why = fmt::format("cannot download {}: {}", offer.url, e.message());
        }
        return fmt::format("Cannot get {}: {}", title, why);
    }

    fs::path folder = install_dir(games, offer);
    fs::path target = folder / offer.file;
    bool packed = archive::is_archive(target);
    if (!packed && zip_magic(download)) {
        fs::path renamed = download;
        renamed.replace_extension("zip");
        std::error_code ec;
        fs::rename(download, renamed, ec);
        if (ec) return fmt::format("Cannot keep {}: {}", title, ec.message());
        download = renamed;
        packed = true;
    }

    if (packed) {
        auto patches = archive::patches_path();
        if (!patches) return fmt::format("Cannot unpack {}: {}", title, patches.error().message());
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fmt::format("Cannot keep {}: {}", title, ec.message());
        archive::Progress progress;
        auto placed = archive::unpack_any(download, folder, *patches, progress, {.wrote = &wrote});
        if (!placed) {
            // An archive is installed whole or not at all.
            for (const fs::path& p : wrote) ::unlink(p.c_str());
            return fmt::format("Cannot unpack {}: {}", title, placed.error().message());
        }
        if (placed->empty()) return fmt::format("{} holds no game the app plays", title);
        if (offer.platform == Platform::N3ds) return best_3ds_game(std::move(*placed));
        return std::move(*placed);
    }

    if (!emu_cores::system_for_path(target)) return fmt::format("{} is not a game the app plays", title);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fmt::format("Cannot keep {}: {}", title, ec.message());
    if (auto moved = archive::move_capped(download, target, offer.file); !moved)
        return fmt::format("Cannot keep {}: {}", title, moved.error().message());
    wrote.push_back(target);
    return std::vector<fs::path>{target};
}

}  // namespace

fs::path install_dir(const fs::path& games, const Offer& offer) {
    return games / "Store" / std::string(prefix(offer.source)) / safe_name(offer.slug);
}

std::vector<fs::path> best_3ds_game(std::vector<fs::path> paths) {
    if (paths.size() <= 1) return paths;
    auto best = std::min_element(paths.begin(), paths.end(),
                                 [](const fs::path& a, const fs::path& b) { return rank_3ds(a) < rank_3ds(b); });
    return {*best};
}

GetResult get_offer(const Offer& offer, const fs::path& games, const std::optional<fs::path>& cache,
                    const std::function<bool()>& placed) {
    const std::string& title = offer.title;
    // A slug with nothing safe in it would install into the catalog's shared folder.
    if (safe_name(offer.slug).empty()) return fmt::format("{} is not a game the app plays", title);
    // The file name becomes a path inside the work and install folders: only a safe name will do.
    if (offer.file.empty() || safe_name(offer.file) != offer.file)
        return fmt::format("{} is not a game the app plays", title);

    std::variant<std::vector<fs::path>, std::string> installed;
    std::vector<fs::path> wrote;
    {
        auto work = leftovers::WorkFolder::create("store");
        if (!work) return fmt::format("Cannot keep {}: {}", title, work.error().message());
        installed = install(offer, games, work->path(), wrote);
        // Dropping the work folder removes it and lets it go from the quit list.
    }
    if (auto* message = std::get_if<std::string>(&installed)) return std::move(*message);
    auto& paths = std::get<std::vector<fs::path>>(installed);
    if (placed && !placed()) {
        for (const fs::path& p : wrote) ::unlink(p.c_str());
        return fmt::format("Getting {} stopped: the app quits", title);
    }

    std::optional<std::vector<uint8_t>> cover;
    if (cache) {
        // A kept picture is a downloaded one enlarged to a few million pixels at most.
        if (auto file = cover_of(offer, *cache))
            if (auto bytes = emu_os::file::read_regular(*file, {64ull << 20, "a picture"})) cover = std::move(*bytes);
    }

    std::vector<library::Game> out;
    for (size_t i = 0; i < paths.size(); ++i) {
        auto read = library::read_game(paths[i], cache);
        if (!read) return std::move(read).error();
        library::Game game = std::move(read).value();
        if (i == 0) game.title = title;
        game.looked_up = true;
        if (cover && cache) {
            fs::path art = boxart::art_path(*cache, game.crc32);
            std::error_code ec;
            fs::create_directories(art.parent_path(), ec);
            (void)emu_os::file::write_atomic(art, *cover);
        }
        out.push_back(std::move(game));
    }
    return out;
}

}  // namespace kivrel::store
