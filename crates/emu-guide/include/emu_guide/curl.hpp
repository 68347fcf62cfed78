#pragma once
// The Guide's use of the system's curl program: header lines for its configuration text, and
// one complete, size- and time-limited request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/fetch.hpp"

namespace emu_guide::curl {

// `header = "…"` and a newline, for curl's configuration text on its standard input; none when
// the header holds a control character (below U+0020, or U+007F to U+009F).
std::optional<std::string> config_header(std::string_view header);

struct Response {
    uint16_t status = 0;
    std::vector<uint8_t> body;
};

// One transfer through curl: `args` follow the fixed ones, `input` goes to its standard input.
// Returns the HTTP status as it is, with the body, or a text saying what went wrong. `program`
// stands in for curl in tests.
emu_core::Result<Response, std::string> request(std::string_view url, const std::vector<std::string>& args,
                                                std::span<const uint8_t> input, uint32_t max_time,
                                                uint64_t max_bytes, std::string_view program = emu_os::fetch::CURL);

// "curl isn't installed" or "curl didn't start: {}" for a failed start.
std::string start_error(const emu_os::IoError& error);

// The text as an HTTP status: trimmed, an optional "+", then digits of a 16-bit number.
std::optional<uint16_t> parse_status(std::string_view text);

// curl's reason in its error output, without "curl: " and the error number (empty when nothing is left).
std::string error_text(std::span<const uint8_t> standard_error);

}  // namespace emu_guide::curl
