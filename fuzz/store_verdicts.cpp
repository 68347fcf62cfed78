// The store's compatibility verdicts: a TOML document with a "verdicts" table of strings.
#include "fuzz.hpp"
#include "store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kivrel::store::verdicts::read(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
