#pragma once
// The question field's text model: text, selection with its direction, marked (input-method) text, and the
// field's own clusters, word classes, columns and UTF-16 conversion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivrel::guide::composer {

// A byte range, start never after end.
struct Range {
    size_t start = 0, end = 0;
    bool empty() const { return start >= end; }
    bool operator==(const Range&) const = default;
};

enum class ClusterKind : uint8_t { Word = 0, Space = 1, LineBreak = 2, Other = 3 };

// Byte offsets at which the field's clusters start, ascending (the text length is not included).
std::vector<size_t> cluster_starts(std::string_view text);

// Line feeds for every "\r\n" and lone "\r"; a text without a carriage return comes back as it is (moved).
std::string normalize(std::string text);

struct Buffer {
    std::string text;
    Range selection;
    bool reversed = false;
    std::optional<Range> marked;

    // The caret (the moving end) and the other end.
    size_t head() const { return reversed ? selection.start : selection.end; }
    size_t anchor() const { return reversed ? selection.end : selection.start; }

    // Limited to the text and moved back to the start of the character it falls in.
    size_t clamp_offset(size_t offset) const;

    static std::vector<std::pair<size_t, ClusterKind>> clusters(std::string_view text);
    size_t prev_cluster(size_t offset) const;
    size_t next_cluster(size_t offset) const;
    static size_t prev_word(std::string_view text, size_t offset);
    static size_t next_word(std::string_view text, size_t offset);

    // Characters from the line start to the offset, and the offset that many characters in.
    static size_t column(std::string_view text, size_t line_start, size_t offset);
    static size_t at_column(std::string_view text, size_t line_start, size_t line_end, size_t column);

    // Puts `new_text` in place of [start, end), the caret after it; true when the text changed.
    bool replace(size_t start, size_t end, std::string_view new_text);

    static Range range_from_utf16(std::string_view text, size_t start16, size_t end16);
    size_t utf16_offset(size_t offset) const;
};

}  // namespace kivrel::guide::composer
