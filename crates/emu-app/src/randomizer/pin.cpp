// The pin of FVX's download: a TOML file with its address and digest.
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "emu_os/file.hpp"
#include "randomizer/randomizer.hpp"

namespace kivrel::randomizer {

namespace {
// FVX's release archives carry a macOS Java only, so there is no built-in download here.
constexpr const char* PIN_VARIABLE = "KIVREL_RANDOMIZER_PIN";
// Two lines; the most of any small TOML file the app reads, as a settings file.
constexpr emu_os::file::Cap PIN_CAP{1ull << 20, "a pin file"};
}  // namespace

emu_core::Result<Pin, std::string> read_pin(const fs::path& file) {
    auto bytes = emu_os::file::read_regular(file, PIN_CAP);
    if (!bytes) return emu_core::err(fmt::format("cannot read {}: {}", file.string(), bytes.error().message()));
    toml::table table;
    try {
        table = toml::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                            file.string());
    } catch (const toml::parse_error& e) {
        return emu_core::err(fmt::format("{} is not a pin file: {}", file.string(), e.description()));
    }
    auto url = table["url"].value<std::string>();
    auto sha = table["sha256"].value<std::string>();
    if (!url || !sha) return emu_core::err(fmt::format("{} needs both url and sha256", file.string()));
    bool hex = sha->size() == 64 && sha->find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return emu_core::err(fmt::format("the sha256 in {} is not 64 lower-case hexadecimal digits", file.string()));
    Pin pin;
    pin.url = *url;
    pin.pinned.sha256 = *sha;
    return pin;
}

emu_core::Result<Pin, std::string> pin() {
    const char* named = std::getenv(PIN_VARIABLE);
    if (named && *named) return read_pin(named);
    return emu_core::err(std::string(
        "there is no download of FVX for Linux; the README says how to provide it (KIVREL_RANDOMIZER_PIN)"));
}

}  // namespace kivrel::randomizer
