// The depth scan in front of the Guide's JSON reader agrees with the parser on what is a string:
// wherever the parser enters more levels than a small limit (the first byte gives it), the scan
// refuses the text, and text the parser reads whole within the limit is not refused.
#include <algorithm>

#include "emu_core/json_depth.hpp"
#include "emu_guide/json.hpp"
#include "fuzz.hpp"

namespace {

using Json = emu_guide::Json;

// The deepest level the parser entered before it stopped.
struct Depth final : nlohmann::json_sax<Json> {
    int depth = 0, deepest = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool enter() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int limit = data[0] % 8;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Depth d;
    const bool whole = Json::sax_parse(text.begin(), text.end(), &d);
    const bool refused = emu_core::json_depth::exceeds(text, limit);
    if (d.deepest > limit && !refused) __builtin_trap();
    if (whole && d.deepest <= limit && refused) __builtin_trap();
    // The reader reads nothing the parser refuses, and nothing deeper than its own cap.
    if (emu_guide::parse_strict(text) && (!whole || d.deepest > emu_guide::MAX_DEPTH)) __builtin_trap();
    return 0;
}
