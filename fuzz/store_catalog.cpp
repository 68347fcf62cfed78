// The homebrew store's catalogs: a Homebrew Hub list of entries (first byte even) or a Universal-DB
// list (first byte odd). Every offer read installs under a plain folder and file name.
#include <string>

#include "fuzz.hpp"
#include "store/store.hpp"

namespace st = kivrel::store;

namespace {

bool plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    st::Source source = data[0] & 1 ? st::Source::UniversalDb : st::Source::HomebrewHub;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto offers = st::parse(text, source, st::HOMEBREW_HUB);
    if (!offers) return 0;
    for (const st::Offer& o : *offers) {
        if (!plain(o.file) || !plain(st::install_dir("/games", o).filename().string())) std::abort();
        if (st::install_dir("/games", o).parent_path().parent_path() != "/games/Store") std::abort();
    }
    return 0;
}
