#pragma once
// Wiki pictures in answers: page titles from "wiki:" targets, the MediaWiki look-up of a page's
// main picture, its HTTPS download and the small file cache they are kept in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_guide/wiki.hpp"

namespace emu_guide::pictures {

inline constexpr uint32_t THUMB_WIDTH = 800;
inline constexpr uint64_t MAX_BYTES = 12ull * 1024 * 1024;
inline constexpr uint32_t TIME_LIMIT = 20;
inline constexpr size_t CACHE_PICTURES = 400;
// The page title of a "wiki:" target; none for anything that isn't a plain title.
std::optional<std::string> title(std::string_view target);

// What a look-up found: the thumbnail to download and the page's address (possibly empty).
struct Found {
    std::string picture;
    std::string page;
    bool operator==(const Found&) const = default;
};

struct FetchError {
    enum class Kind { NoTitle, NothingFound, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // the wiki's name for NothingFound, what went wrong for Failed
};

struct Fetched {
    std::vector<uint8_t> bytes;
    std::string page;
};

// "{stem}.picture" and "{stem}.page": the first 16 bytes of SHA-256(api, "\n", title) in hex.
std::string stem(const Wiki& wiki, std::string_view title);

struct PictureStore {
    std::filesystem::path root;

    // "Guide pictures" in the app's cache folder (in the temporary folder without one).
    static PictureStore for_app();

    // The picture of a target from the cache, else from the wiki (and then cached).
    emu_core::Result<Fetched, FetchError> fetch(const Wiki& wiki, std::string_view target) const;
};

// The MediaWiki look-up: by exact title, then by search.
emu_core::Result<Found, FetchError> find(const Wiki& wiki, std::string_view title);

// The first page, by index, with an HTTPS thumbnail; none for an unreadable reply or no such page.
std::optional<Found> first_picture(std::string_view reply);

// One HTTPS request (redirects followed, 20 s, 12 MiB); the body of a 200 reply.
emu_core::Result<std::vector<uint8_t>, std::string> get(std::string_view address);

// `get` for a picture: an HTTPS address and a non-empty body within the size limit.
emu_core::Result<std::vector<uint8_t>, std::string> download(std::string_view address);

}  // namespace emu_guide::pictures
