// settings.toml: read, turned into the runtime record, and what is read is written and read back.
#include <cstdlib>

#include "fuzz.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kivrel::settings::Settings::parse(text);
    auto file = kivrel::settings::SettingsFile::parse(text);
    if (!file) return 0;
    auto settings = file->to_settings();
    if (!settings) return 0;
    // Settings the program accepted are written in a form it reads again.
    std::string written = kivrel::settings::SettingsFile::from(*settings).to_toml();
    if (!kivrel::settings::Settings::parse(written)) std::abort();
    return 0;
}
