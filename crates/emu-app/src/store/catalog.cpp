// The catalogs: the two fetches, their cache files, the cached catalog, the catalog thread, and
// the addresses in use.

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "emu_guide/json.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/file.hpp"
#include "game_db/unicode.hpp"
#include "store/store.hpp"

namespace kivrel::store {

using Json = nlohmann::ordered_json;

namespace {

// The time limit handed to fetch_up_to for each catalog download.
constexpr uint32_t CATALOG_SECONDS = 120;
// 32 << 20 is 33,554,432 bytes, the cap for each download and for each kept file.
constexpr uint64_t CATALOG_CAP = 32ull << 20;

std::string address_from(const char* variable, std::string_view fallback) {
    const char* v = std::getenv(variable);
    // An unset or empty variable gives the built-in address.
    if (!v || !*v) return std::string(fallback);
    if (emu_os::fetch::takes(emu_os::fetch::Allow::HttpsOnly, v)) {
        std::string s(v);
        while (s.size() > 8 && s.back() == '/') s.pop_back();
        return s;
    }
    // Both fetch threads may call this at once, so the set of warnings already given is guarded;
    // each distinct variable=value pair warns only once.
    static std::mutex mutex;
    static std::unordered_set<std::string> warned;
    std::lock_guard l(mutex);
    if (warned.insert(fmt::format("{}={}", variable, v)).second)
        std::fprintf(stderr, "kivrel: %s is not an https address; the store uses %.*s\n", variable,
                     static_cast<int>(fallback.size()), fallback.data());
    return std::string(fallback);
}

Result<std::string> download(const std::string& address) {
    auto got = boxart::fetch_up_to(address, CATALOG_SECONDS, CATALOG_CAP);
    if (!got) return emu_core::err(std::move(got).error());
    // An empty result from fetch_up_to becomes an "is gone" error rather than an empty body.
    if (!*got) return emu_core::err(Error::of(fmt::format("{} is gone", address)));
    const auto& bytes = **got;
    return std::string(bytes.begin(), bytes.end());
}

Result<Json> read_answer(const std::string& body) {
    std::string why;
    // A repeated key keeps its last value; a parse failure carries the parser's reason as its
    // cause.
    auto read = emu_guide::parse_ordered(body, emu_guide::Repeated::LastWins, &why);
    if (!read) return emu_core::err(Error::caused("Homebrew Hub's answer", Error::of(why)));
    return std::move(*read);
}

// A missing, non-integer or negative count reads as 0; for example, −3 gives 0.
uint64_t count_of(const Json& answer, const char* name) {
    auto it = answer.is_object() ? answer.find(name) : answer.end();
    if (it == answer.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

std::string search_address(uint64_t results, uint64_t page) {
    // Results are sorted by slug in ascending order so that page boundaries stay stable between
    // requests.
    return fmt::format("{}/api/search?{}&sort=slug&order=asc", homebrew_hub(),
                       fmt::format("results={}&page={}", results, page));
}

// A catalog kept as it was fetched: one download, or Homebrew Hub's pages joined.
constexpr emu_os::file::Cap KEPT_CAP{CATALOG_CAP, "a catalog"};

std::optional<std::string> read_text(const fs::path& p) {
    auto bytes = emu_os::file::read_regular(p, KEPT_CAP);
    // Any failure to read, including a file over the cap, is treated as if the file were absent.
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool fresh_file(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return false;
    auto age = fs::file_time_type::clock::now() - t;
    // A write time in the future gives a negative age, and the file counts as stale.
    return age >= decltype(age)::zero() && age < std::chrono::seconds(FRESH_SECONDS);
}

Result<void> keep(const fs::path& cache, Source s, const std::string& text) {
    // The text is parsed as its source first, so text that cannot be parsed never replaces a kept
    // file.
    if (auto checked = parse(text, s); !checked) return emu_core::err(std::move(checked).error());
    // Joined pages, and bytes that are no UTF-8 made U+FFFD, can make it larger than one download.
    if (auto fits = emu_os::file::fits(KEPT_CAP, text.size()); !fits)
        return emu_core::err(Error::of(fits.error().message()));
    fs::path folder = store_dir(cache);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return emu_core::err(Error::of(ec.message()));
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Written atomically, so a reader sees either the old file or the whole new one.
    if (auto w = emu_os::file::write_atomic(folder / std::string(cache_file(s)), bytes); !w)
        return emu_core::err(Error::of(w.error().message()));
    return {};
}

}  // namespace

std::string homebrew_hub() { return address_from("KIVREL_STORE_HOMEBREW_HUB", HOMEBREW_HUB); }

std::string universal_db() { return address_from("KIVREL_STORE_UNIVERSAL_DB", UNIVERSAL_DB); }

fs::path store_dir(const fs::path& cache) { return cache / "store"; }

Catalog cached(const fs::path& cache) {
    Catalog c;
    // The catalog is fresh only when both files are fresh; a missing file makes it stale, and an
    // unreadable or unparsable one adds no offers.
    c.fresh = true;
    for (Source s : {Source::HomebrewHub, Source::UniversalDb}) {
        fs::path file = store_dir(cache) / std::string(cache_file(s));
        if (!fresh_file(file)) c.fresh = false;
        auto text = read_text(file);
        if (!text) continue;
        auto offers = parse(*text, s);
        if (!offers) continue;
        for (auto& o : *offers) c.offers.push_back(std::move(o));
    }
    // Newest first (an empty date last), then by lower-cased title.
    std::vector<std::string> lowered;
    lowered.reserve(c.offers.size());
    for (const auto& o : c.offers) lowered.push_back(kivrel::unicode::to_lower(o.title));
    std::vector<size_t> order(c.offers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Added dates compare as strings, larger first; for example, 2-digit-padded dates sort newest
    // first, and equal dates fall back to the lowered titles.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const std::string& da = c.offers[a].added;
        const std::string& db = c.offers[b].added;
        if (da != db) {
            if (da.empty()) return false;
            if (db.empty()) return true;
            return da > db;
        }
        return lowered[a] < lowered[b];
    });
    std::vector<Offer> sorted;
    sorted.reserve(order.size());
    std::unordered_set<std::string> keys;
    for (size_t i : order)
        if (keys.insert(c.offers[i].key()).second) sorted.push_back(std::move(c.offers[i]));
    c.offers = std::move(sorted);
    return c;
}

Result<std::string> fetch_homebrew_hub() {
    Json list = Json::array();
    std::unordered_set<std::string> seen;
    uint64_t total = 0;
    // Pages are read until page_total or HH_MAX_PAGES; an entry whose slug was already seen is
    // skipped, and all entries without a slug share the empty key.
    for (uint64_t page = 1; page <= HH_MAX_PAGES; ++page) {
        auto body = download(search_address(HH_PAGE_SIZE, page));
        if (!body) return emu_core::err(std::move(body).error());
        auto answer = read_answer(*body);
        if (!answer) return emu_core::err(std::move(answer).error());
        total = count_of(*answer, "results");
        uint64_t page_total = count_of(*answer, "page_total");
        if (auto it = answer->is_object() ? answer->find("entries") : answer->end();
            it != answer->end() && it->is_array()) {
            for (auto& e : *it) {
                std::string slug;
                if (e.is_object())
                    if (auto s = e.find("slug"); s != e.end() && s->is_string()) slug = s->get<std::string>();
                if (!seen.insert(slug).second) continue;
                list.push_back(std::move(e));
            }
        }
        // A missing page_total reads as 0, so the loop stops after the first page.
        if (page >= page_total) break;
    }
    // When fewer distinct entries arrived than the reported total, everything is fetched again as
    // one page of total results, which replaces the list without the slug check.
    if (list.size() < total) {
        auto body = download(search_address(total, 1));
        if (!body) return emu_core::err(std::move(body).error());
        auto answer = read_answer(*body);
        if (!answer) return emu_core::err(std::move(answer).error());
        if (auto it = answer->is_object() ? answer->find("entries") : answer->end();
            it != answer->end() && it->is_array())
            list = std::move(*it);
    }
    Json doc = Json::object();
    doc["entries"] = std::move(list);
    // The replace handler turns invalid UTF-8 into U+FFFD so that dump does not throw.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> fetch_universal_db() {
    auto body = download(universal_db());
    if (!body) return emu_core::err(std::move(body).error());
    return kivrel::unicode::lossy(*body);
}

void fetch(const fs::path& cache, bool refresh, const std::function<bool(CatalogMessage)>& send) {
    Catalog catalog = cached(cache);
    // Any cached offers are sent first, and when they are fresh and no refresh was asked, nothing
    // is fetched.
    if (!catalog.offers.empty()) send(catalog);
    if (!refresh && catalog.fresh) return;

    std::optional<Result<std::string>> hh, udb;
    {
        // Both sources are fetched in parallel and both threads are joined before either result is
        // read.
        std::thread a([&] { hh = fetch_homebrew_hub(); });
        std::thread b([&] { udb = fetch_universal_db(); });
        a.join();
        b.join();
    }
    std::optional<Error> failure;
    auto take = [&](Source s, Result<std::string>& got) {
        // Each source is kept on its own, so a success is stored even when the other source fails.
        Result<void> kept = got ? keep(cache, s, *got) : Result<void>(emu_core::err(std::move(got).error()));
        if (!kept && !failure)
            failure = Error::caused(fmt::format("cannot fetch {}", display_name(s)), std::move(kept).error());
    };
    // Homebrew Hub is taken first, so its failure is the one reported when both fail.
    take(Source::HomebrewHub, *hh);
    take(Source::UniversalDb, *udb);
    if (failure)
        send(failure->full_text());
    else
        send(cached(cache));
}

// ---- Threads ----

Threads::~Threads() {
    // wanted is closed before any join, and every thread still joinable is then waited for.
    wanted->close();
    for (auto& r : running_)
        if (r.thread.joinable()) r.thread.join();
}

emu_core::Result<void, std::string> Threads::start(std::string name, std::function<void()> body) {
    // Threads that have finished are joined and dropped before a new one starts, so running_ does
    // not grow without bound.
    std::erase_if(running_, [](Running& r) {
        if (!r.finished->load()) return false;
        if (r.thread.joinable()) r.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([name, finished, body = std::move(body)] {
            // Linux limits thread names to 16 bytes including the terminator, hence the 15
            // characters.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
            // finished is set only after body returns, so start joins only threads whose work is
            // done.
            finished->store(true);
        });
        running_.push_back({finished, std::move(t)});
    } catch (const std::system_error& e) {
        // A thread that cannot be created comes back as the text of its system_error.
        return emu_core::err(std::string(e.what()));
    }
    return {};
}

}  // namespace kivrel::store
