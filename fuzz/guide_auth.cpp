// The key file auth.json read from disk; a key that was read is saved and read back the same.
#include "emu_guide/key.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = fuzz::scratch("auth");
    const emu_guide::key::KeyStore store{folder};
    fuzz::write(store.file(), data, size);
    auto key = store.load_with(std::nullopt);
    if (!key) return 0;
    if (key->text.empty() || key->from_env) __builtin_trap();
    if (!store.save(key->text)) return 0;
    auto again = store.load_with(std::nullopt);
    if (!again || again->text != key->text) __builtin_trap();
    return 0;
}
