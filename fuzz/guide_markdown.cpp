// A Guide answer, parsed whole as a stored answer is, and streamed in pieces of the size the
// first byte gives (with the resume limit it gives too) and closed as the panel closes it: both
// give the same blocks and starts, and every range lies inside the text.
#include "emu_core/utf8.hpp"
#include "emu_guide/markdown.hpp"
#include "fuzz.hpp"

namespace {

namespace md = emu_guide::markdown;

void check_ranges(const std::vector<md::Block>& blocks, size_t size) {
    auto spans = [&](const std::vector<md::Span>& list) {
        for (const auto& s : list)
            if (s.start > s.end || s.end > size) __builtin_trap();
    };
    for (const auto& b : blocks) {
        spans(b.spans);
        for (const auto& p : b.pictures)
            if (p.start > p.end || p.end > size) __builtin_trap();
        for (const auto& item : b.items) check_ranges(item, size);
        check_ranges(b.blocks, size);
        for (const auto& cell : b.head) spans(cell);
        for (const auto& row : b.rows)
            for (const auto& cell : row) spans(cell);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    // Long answers move the resume point of the streamed parse; small limits make short inputs do it.
    constexpr size_t LIMITS[] = {16, 64, 256, 4096};
    const size_t cut_after = LIMITS[data[0] >> 6];
    // Answers arrive as JSON strings: valid UTF-8.
    std::string text = emu_core::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    md::Document whole;
    whole.source = text;
    whole.reparse(0, false);
    check_ranges(whole.blocks, text.size());

    md::Document streamed;
    streamed.cut_after = cut_after;
    for (size_t at = 0; at < text.size();) {
        // Pieces end on character boundaries, as decoded text does.
        size_t end = std::min(text.size(), at + piece);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        streamed.push(std::string_view(text).substr(at, end - at));
        check_ranges(streamed.blocks, streamed.source.size());
        at = end;
    }
    size_t from = streamed.starts.empty() || streamed.has_definitions
                      ? 0
                      : md::line_start(streamed.source, streamed.starts.back());
    streamed.reparse(from, false);
    if (streamed.blocks != whole.blocks || streamed.starts != whole.starts) __builtin_trap();
    return 0;
}
