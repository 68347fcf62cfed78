/*
 * Finds and stores an API key. A non-blank override, such as the one env_override reads from the
 * environment, wins. Otherwise load_with reads a JSON file of the form {"key": ...} from the app's
 * data folder, with a size cap and strict parsing. save writes that file atomically with
 * owner-only permissions inside an owner-only folder, and forget deletes it.
 */
#include "emu_guide/key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "emu_core/utf8.hpp"
#include "emu_guide/folders.hpp"
#include "emu_guide/json.hpp"
#include "emu_os/file.hpp"
#include "text.hpp"

namespace emu_guide::key {

// Length is counted with text::count. Keys of four units or fewer come back whole; longer ones
// skip the byte length of their first n − 4 units, so a 10-unit key yields its last 4.
std::string_view Key::tail() const {
    size_t n = text::count(this->text);
    if (n <= 4) return this->text;
    size_t skip = n - 4;
    return std::string_view(this->text).substr(text::first(this->text, skip).size());
}

std::optional<std::string> env_override() {
    const char* v = std::getenv("OPENROUTER_API_KEY");
    // An unset or non-UTF-8 variable counts as absent.
    if (!v || !emu_core::utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

KeyStore KeyStore::for_app() { return KeyStore{data_folder("OpenRouter")}; }

std::optional<Key> KeyStore::load_with(std::optional<std::string> override_text) const {
    // A blank override falls through to the file. Only here is the Key's second field set to true.
    if (override_text) {
        std::string_view t = text::trim(*override_text);
        if (!t.empty()) return Key{std::string(t), true};
    }
    auto bytes = emu_os::file::read_regular(file(), KEY_FILE_CAP);
    if (!bytes) return std::nullopt;
    std::string content(bytes->begin(), bytes->end());
    if (!emu_core::utf8::valid(content)) return std::nullopt;
    auto value = parse_strict(content);
    // Unreadable, non-UTF-8, malformed or non-object content, including JSON with a repeated key,
    // all count as no key.
    if (!value || !value->is_object()) return std::nullopt;
    auto member = value->find("key");
    if (member == value->end() || !member->is_string()) return std::nullopt;
    std::string_view t = text::trim(member->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return Key{std::string(t), false};
}

emu_core::Result<void, emu_os::IoError> KeyStore::save(std::string_view key_text) const {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return emu_core::err(emu_os::IoError::from_errno(ec.value()));
    // chmod is retried on EINTR, and it narrows the folder to owner-only even when the folder
    // already existed.
    while (::chmod(folder.c_str(), 0700) != 0) {
        if (errno != EINTR) return emu_core::err(emu_os::IoError::last());
    }
    Json doc = Json::object();
    doc["key"] = std::string(key_text);
    std::string bytes = compact(doc);
    // Refuses content over KEY_FILE_CAP, the same cap load_with reads with.
    if (auto fits = emu_os::file::fits(KEY_FILE_CAP, bytes.size()); !fits) return fits;
    return emu_os::file::write_atomic_with(file(), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                          0600);
}

emu_core::Result<void, emu_os::IoError> KeyStore::forget() const {
    // A file that is already gone counts as forgotten.
    if (::unlink(file().c_str()) != 0 && errno != ENOENT) return emu_core::err(emu_os::IoError::last());
    return emu_core::ok;
}

}  // namespace emu_guide::key
