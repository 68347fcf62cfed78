/*
 * Turns a "wiki:" picture target into picture bytes and the address of the page they come from,
 * and keeps both on disk. PictureStore::fetch drives the work: title turns the target into a page
 * title, stem hashes the wiki and title into a cache file name, and a readable .page and non-empty
 * .picture pair is returned as it is. Otherwise find asks the wiki's API by title and then by
 * search, first_picture picks the first HTTPS thumbnail from the JSON through read_reply and
 * member, and download fetches it. A new pair is written atomically, and prune then cuts the
 * folder down to the newest pictures.
 */
#include "emu_guide/pictures.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/curl.hpp"
#include "emu_guide/json.hpp"
#include "emu_guide/url.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"

namespace emu_guide::pictures {

namespace fs = std::filesystem;
namespace utf8 = emu_core::utf8;

namespace {

// Wiki API query parameters shared by both lookups in find: page images with a thumbnail, plus
// page info with the page's full URL. The text ends with the thumbnail size key, so find appends
// THUMB_WIDTH right after it.
constexpr const char* COMMON_QUERY =
    "action=query&format=json&formatversion=2&prop=pageimages%7Cinfo&inprop=url&piprop=thumbnail&pithumbsize=";
// Number of search hits the second lookup in find asks for. The first usable picture among them,
// by index, wins.
constexpr int SEARCH_LIMIT = 5;

// Wraps a transport or download message as a Failed error. This is the kind find and fetch give
// for everything except a missing title or an empty search.
FetchError failed(std::string text) { return FetchError{FetchError::Kind::Failed, std::move(text)}; }

// A kept page or picture, no larger than its download may be.
std::optional<std::string> read_text(const fs::path& path) {
    // Any failure from read_regular, such as a missing file, gives nullopt, which fetch treats as
    // nothing kept.
    auto bytes = emu_os::file::read_regular(path, {MAX_BYTES, "a kept page or picture"});
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// A record member by name, or by position in the array form.
const Json* member(const Json& record, const char* name, size_t position, bool& unreadable) {
    // An object member that is absent or null counts as missing and gives nullptr without touching
    // unreadable.
    if (record.is_object()) {
        auto it = record.find(name);
        return it == record.end() || it->is_null() ? nullptr : &*it;
    }
    // In the array form, a slot that is out of range or null is missing in the same way.
    if (record.is_array()) return position < record.size() && !record[position].is_null() ? &record[position] : nullptr;
    // The value has neither shape. The flag is only ever set, never cleared, so one flag can
    // collect the outcome of several calls, as read_reply does.
    unreadable = true;
    return nullptr;
}

// One entry of the reply's pages list. index stays 0 when the entry has none, and fullurl stays
// empty when it is absent.
struct Page {
    uint32_t index = 0;
    std::optional<std::string> thumbnail;
    std::string fullurl;
};

// Reads the reply's pages into Page values. Any malformed shape gives nullopt, and an absent query
// or pages list gives an empty list. has_query reports whether query was present; first_picture
// refuses a reply without it.
std::optional<std::vector<Page>> read_reply(const Json& reply, bool& has_query) {
    bool bad = false;
    const Json* query = member(reply, "query", 0, bad);
    if (bad) return std::nullopt;
    has_query = query != nullptr;
    std::vector<Page> pages;
    if (!query) return pages;
    const Json* list = member(*query, "pages", 0, bad);
    // A pages member that is present must be an array; a missing one means no pages.
    if (bad || (list && !list->is_array())) return std::nullopt;
    if (!list) return pages;
    for (const auto& p : *list) {
        Page page;
        // The index must be an unsigned number that fits in 32 bits, such as 7. A negative,
        // fractional or larger value rejects the whole reply.
        if (const Json* index = member(p, "index", 0, bad)) {
            if (!index->is_number_unsigned() || index->get<uint64_t>() > UINT32_MAX) return std::nullopt;
            page.index = index->get<uint32_t>();
        }
        // In the array form the thumbnail sits at position 1 and fullurl at position 2. A
        // thumbnail must carry a string source.
        if (const Json* thumb = member(p, "thumbnail", 1, bad)) {
            const Json* source = member(*thumb, "source", 0, bad);
            if (bad || !source || !source->is_string()) return std::nullopt;
            page.thumbnail = source->get<std::string>();
        }
        if (const Json* full = member(p, "fullurl", 2, bad)) {
            if (!full->is_string()) return std::nullopt;
            page.fullurl = full->get<std::string>();
        }
        // Catches an entry that was neither an object nor an array. Each member call on it set bad
        // and returned nullptr, so none of the field checks ran.
        if (bad) return std::nullopt;
        pages.push_back(std::move(page));
    }
    return pages;
}

// Keeps at most CACHE_PICTURES pictures in the folder, removing the oldest by last write time
// together with their .page files. A folder that can't be listed, or a file whose time can't be
// read, is skipped without an error.
void prune(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> pictures;
    for (const auto& entry : it) {
        const fs::path& p = entry.path();
        if (p.extension() != ".picture" || p.stem().empty()) continue;
        std::error_code mec;
        auto when = fs::last_write_time(p, mec);
        if (mec) continue;
        pictures.emplace_back(when, p);
    }
    if (pictures.size() <= CACHE_PICTURES) return;
    std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The subtraction can't wrap because the size was checked above. With three pictures over the
    // limit, the first three after sorting, which are the oldest, are removed.
    for (size_t i = 0; i < pictures.size() - CACHE_PICTURES; ++i) {
        std::error_code dec;
        fs::remove(pictures[i].second, dec);
        // This is a copy, so replace_extension leaves the sorted path alone. Removal errors are
        // ignored for both files.
        fs::path page = pictures[i].second;
        fs::remove(page.replace_extension(".page"), dec);
    }
}

}  // namespace

// Turns a target such as "  Wiki:Old_Town#Map" into the title "Old Town". The prefix is matched
// without regard to case after trimming, the fragment is cut off, and the rest is URL-decoded.
// Underscores become spaces and runs of white space collapse to one space. Control characters, any
// of <>[]{}|, an empty result, or a result over 255 bytes reject the target.
std::optional<std::string> title(std::string_view target) {
    std::string_view t = utf8::trim(target);
    if (t.size() < 5 || !utf8::ascii_iequal(t.substr(0, 5), "wiki:")) return std::nullopt;
    t.remove_prefix(5);
    t = t.substr(0, t.find('#'));
    std::string decoded = url::decode_with(t, false);
    std::replace(decoded.begin(), decoded.end(), '_', ' ');
    if (utf8::has_control(decoded) || decoded.find_first_of("<>[]{}|") != std::string::npos) return std::nullopt;
    std::string out;
    std::string word;
    // The loop runs one step past the end, where a virtual space flushes the last word, and ++i
    // then ends the loop. utf8::decode moves i past each code point, so at..i spans that code
    // point's bytes.
    for (size_t i = 0; i <= decoded.size();) {
        size_t at = i;
        bool end = i == decoded.size();
        char32_t c = end ? U' ' : utf8::decode(decoded, i);
        if (end) ++i;
        if (utf8::is_space(c)) {
            if (!word.empty()) {
                if (!out.empty()) out += ' ';
                out += word;
                word.clear();
            }
        } else {
            word.append(decoded, at, i - at);
        }
    }
    if (out.empty() || out.size() > 255) return std::nullopt;
    return out;
}

// The cache file stem is the SHA-256 of the API address, a newline and the title, kept to its
// first 16 bytes as 32 lowercase hex digits. The same title on two wikis therefore gets different
// files.
std::string stem(const Wiki& wiki, std::string_view title) {
    std::string key = wiki.api + "\n" + std::string(title);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string out;
    for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Picks the first page, in the reply's index order, whose thumbnail address fetch::takes allows
// under HttpsOnly. A reply that fails strict parsing, is malformed, or has no query gives nullopt.
std::optional<Found> first_picture(std::string_view reply) {
    auto json = parse_strict(reply);
    if (!json) return std::nullopt;
    bool has_query = false;
    auto pages = read_reply(*json, has_query);
    if (!pages || !has_query) return std::nullopt;
    // The sort is stable, so pages with equal index, such as pages that carry none and stay at 0,
    // keep their reply order.
    std::stable_sort(pages->begin(), pages->end(), [](const Page& a, const Page& b) { return a.index < b.index; });
    for (const auto& p : *pages)
        if (p.thumbnail && emu_os::fetch::takes(emu_os::fetch::Allow::HttpsOnly, *p.thumbnail))
            return Found{*p.thumbnail, p.fullurl};
    return std::nullopt;
}

// Fetches an address through curl, following redirects, within TIME_LIMIT and MAX_BYTES. Any
// status other than 200 becomes an error such as "HTTP 404", and a transport error passes its text
// through.
emu_core::Result<std::vector<uint8_t>, std::string> get(std::string_view address) {
    auto r = curl::request(address, {"--location"}, {}, TIME_LIMIT, MAX_BYTES);
    if (!r) return emu_core::err(std::move(r).error());
    if (r.value().status != 200) return emu_core::err(fmt::format("HTTP {}", r.value().status));
    return std::move(r.value().body);
}

// The address must pass the HTTPS-only check. An empty body, or one over MAX_BYTES, is refused as
// not a picture.
emu_core::Result<std::vector<uint8_t>, std::string> download(std::string_view address) {
    if (!emu_os::fetch::takes(emu_os::fetch::Allow::HttpsOnly, address)) return emu_core::err(std::string("not an HTTPS address"));
    auto body = get(address);
    if (!body) return body;
    if (body.value().empty() || body.value().size() > MAX_BYTES) return emu_core::err(std::string("not a picture"));
    return body;
}

// Looks the title up twice: first directly with redirects followed, then, if that reply gives no
// usable picture, through the search generator limited to SEARCH_LIMIT hits. A failed request at
// either step ends the lookup as Failed. Two replies without a picture give NothingFound with the
// wiki's name.
emu_core::Result<Found, FetchError> find(const Wiki& wiki, std::string_view title) {
    std::string common = fmt::format("{}{}", COMMON_QUERY, THUMB_WIDTH);
    // The title is encoded once and used in both query strings.
    std::string encoded = url::encode(title);
    auto by_title = get(fmt::format("{}?{}&redirects=1&titles={}", wiki.api, common, encoded));
    if (!by_title) return emu_core::err(failed(std::move(by_title).error()));
    const auto& b = by_title.value();
    if (auto f = first_picture(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))) return *f;
    auto by_search = get(fmt::format("{}?{}&generator=search&gsrlimit={}&gsrsearch={}", wiki.api, common, SEARCH_LIMIT, encoded));
    if (!by_search) return emu_core::err(failed(std::move(by_search).error()));
    const auto& s = by_search.value();
    if (auto f = first_picture(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()))) return *f;
    return emu_core::err(FetchError{FetchError::Kind::NothingFound, wiki.name});
}

// Uses the platform cache folder if there is one, else the emu_os temp folder, else the standard
// library's temp path, and adds a fixed two-level subfolder.
PictureStore PictureStore::for_app() {
    fs::path base;
    if (auto cache = emu_os::cache_dir()) base = *cache;
    else if (auto tmp = emu_os::temp_dir()) base = tmp.value();
    else base = fs::temp_directory_path();
    return PictureStore{base / "kivrel" / "Guide pictures"};
}

// A target without a usable title fails as NoTitle before any disk or network work.
emu_core::Result<Fetched, FetchError> PictureStore::fetch(const Wiki& wiki, std::string_view target) const {
    auto t = title(target);
    if (!t) return emu_core::err(FetchError{FetchError::Kind::NoTitle, {}});
    std::string s = stem(wiki, *t);
    fs::path picture_path = root / (s + ".picture");
    fs::path page_path = root / (s + ".page");
    // Both kept files must be readable, the page must be valid UTF-8, and the picture must be
    // non-empty. An empty page text still counts, since a reply may carry no fullurl.
    auto cached_page = read_text(page_path);
    auto cached_picture = read_text(picture_path);
    if (cached_page && cached_picture && utf8::valid(*cached_page) && !cached_picture->empty())
        return Fetched{std::vector<uint8_t>(cached_picture->begin(), cached_picture->end()), *cached_page};

    // On a miss, the lookup and download run again, and any error here is returned without
    // touching the folder.
    auto found = find(wiki, *t);
    if (!found) return emu_core::err(std::move(found).error());
    auto bytes = download(found.value().picture);
    if (!bytes) return emu_core::err(failed(std::move(bytes).error()));

    std::error_code ec;
    fs::create_directories(root, ec);
    const std::string& page = found.value().page;
    // The page is written before the picture, and && stops at the first failure, so a lone .page
    // can be left behind; the next fetch then misses the picture and fetches again. A failed store
    // doesn't fail the call, because the fresh bytes are still returned.
    bool stored = !ec &&
                  emu_os::file::write_atomic(page_path, std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size())).ok() &&
                  emu_os::file::write_atomic(picture_path, bytes.value()).ok();
    // Pruning runs only after both writes have succeeded.
    if (stored) prune(root);
    return Fetched{std::move(bytes).value(), page};
}

}  // namespace emu_guide::pictures
