#pragma once
// Answer documents: a CommonMark pull parser (with GitHub tables and strikethrough) that reports
// every event with its byte range, the block model built from its events, and the streaming
// re-parse that mends the half-written end of an answer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu_guide::markdown {

// ---- parser events ----

enum class Tag : uint8_t {
    Paragraph, Heading, BlockQuote, CodeBlock, HtmlBlock, List, Item,
    Table, TableHead, TableRow, TableCell,
    Emphasis, Strong, Strikethrough, Link, Image,
};

bool is_inline(Tag tag);  // emphasis, strong, strikethrough, link, image

enum class Align : uint8_t { None, Left, Center, Right };

enum class LinkType : uint8_t {
    Inline, Reference, ReferenceUnknown, Collapsed, CollapsedUnknown, Shortcut, ShortcutUnknown, Autolink, Email,
};

struct TagData {
    Tag tag = Tag::Paragraph;
    uint8_t level = 0;                  // heading
    bool fenced = false;                // code block
    std::string info;                   // fenced code block's info string
    std::optional<uint64_t> start;      // ordered list's first number
    std::vector<Align> alignments;      // table
    LinkType link_type = LinkType::Inline;
    std::string dest, title, label;     // link and image
};

enum class EventKind : uint8_t { Start, End, Text, Code, Html, InlineHtml, SoftBreak, HardBreak, Rule };

struct Event {
    EventKind kind = EventKind::Text;
    TagData tag;       // Start and End
    std::string text;  // Text, Code, Html, InlineHtml
    size_t start = 0, end = 0;  // byte range in the parsed text
};

struct Definition {
    std::string label;  // as written
    std::string dest, title;
    size_t start = 0, end = 0;  // from the label's "[" to the end of the destination or title
};

struct Parsed {
    std::vector<Event> events;
    std::vector<Definition> definitions;  // first definition of each label wins
    const Definition* find(std::string_view label) const;
};

// Quotes, lists and list items nest at most this deep (a list and its item count two); a deeper
// ">" or list marker reads as text, so no text makes the parse, the blocks or their drawing
// recurse without bound.
inline constexpr int MAX_NESTING = 32;

// Parses CommonMark text with tables and strikethrough.
Parsed parse(std::string_view text);

// Case-folded, white-space-collapsed form used to match reference labels.
std::string normalize_label(std::string_view label);

// ---- the answer document ----

inline constexpr std::string_view PENDING_LINK = "emu-guide:pending-link";

struct SpanLink {
    enum class State : uint8_t { NotLink, Pending, Url };
    State state = State::NotLink;
    std::string url;
    bool operator==(const SpanLink&) const = default;
};

struct Span {
    std::string text;
    SpanLink link;
    size_t start = 0, end = 0;
    bool bold = false, italic = false, strike = false, code = false;
    bool operator==(const Span&) const = default;
};

struct Picture {
    std::string title;
    std::optional<std::string> target;
    size_t start = 0, end = 0;
    bool operator==(const Picture&) const = default;
};

struct Block;
using Cell = std::vector<Span>;

struct Block {
    enum class Kind : uint8_t { Paragraph, Pictures, Heading, List, Quote, Code, Table, Rule };
    Kind kind = Kind::Paragraph;
    std::vector<Span> spans;                       // Paragraph, Heading
    std::vector<Picture> pictures;                 // Pictures
    uint8_t level = 0;                             // Heading
    std::optional<uint64_t> start;                 // List
    std::vector<std::vector<Block>> items;         // List
    std::vector<Block> blocks;                     // Quote
    std::string text;                              // Code
    std::optional<std::string> language;           // Code
    std::vector<Align> alignments;                 // Table
    std::vector<Cell> head;                        // Table
    std::vector<std::vector<Cell>> rows;           // Table
    bool operator==(const Block&) const = default;
};

// Builds blocks from parser events (pictures and pending links follow `streaming`).
std::vector<Block> build(const std::vector<Event>& events, bool streaming);

// Start of the line at `at` when only spaces and tabs stand before it on that line, else `at`.
size_t line_start(std::string_view text, size_t at);

// Parses `text`, passing both ends of every range through `map`; with `streaming` set, reference
// links whose definition ends on the unfinished last line get the pending-link destination.
struct ParsedEvents {
    std::vector<Event> events;
    bool has_definitions = false;
};
ParsedEvents parse_events(std::string_view text, const std::function<size_t(size_t)>& map, bool streaming);

namespace mend {

// One piece of a mended text: copied from the written text, or inserted at one written position.
struct Piece {
    size_t mended_at = 0;
    size_t written_at = 0;
    bool copied = false;
    bool operator==(const Piece&) const = default;
};

inline constexpr std::string_view ZERO_WIDTH_SPACE = "\u200B";

struct Mended {
    std::string text;
    std::vector<Piece> map;
    bool zero_width_tail = false;

    // Appends written[from, to) as a copied piece.
    void written(std::string_view written_text, size_t from, size_t to);
    // Appends inserted text standing at written position `at`.
    void insert(std::string_view inserted, size_t at);
    // The written position of mended position p.
    size_t to_written(size_t p) const;
};

// The half-written end of an inline leaf made whole: open code spans, emphasis and links closed,
// an unfinished link address cut, a possible setext underline kept as text. None when nothing
// needs mending.
std::optional<Mended> mend_leaf(std::string_view leaf);

}  // namespace mend

// A block left open where a parse of streamed text stopped: enough to open it again with a few
// made-up lines, so the next parse goes on from there instead of from the block's start.
struct OpenBlock {
    enum class Kind : uint8_t { Quote, List, Item, Paragraph, Code, Html, Table };
    Kind kind = Kind::Quote;
    char marker = 0;  // item: '-', '+' or '*', or the '.' or ')' after a number
    int marker_width = 0, marker_offset = 0, padding = 0;  // item
    bool fenced = false;                                   // code
    char fence_char = 0;
    int fence_len = 0, fence_offset = 0;
    bool has_lines = false;  // code: a line of code is kept
    int html_kind = 0;       // HTML block: 1 to 7
    size_t columns = 0;      // table
    char line_first = 0;     // paragraph: the first character of its last line
    bool hard_break = false;  // paragraph: its last line ends in a hard break
    bool mid_line = false;    // paragraph: the parse stopped inside a line
    bool operator==(const OpenBlock&) const = default;
};

struct Document;

// A closing parse (streaming clear) away from its document, so that a long one can run on another
// thread: `Document::closing` takes what it needs, `run` parses, `Document::close` puts its blocks
// in place. The document then holds what `reparse(from, false)` would have given it.
struct Closing {
    std::string source;
    size_t from = 0;  // where the parse starts: blocks before it stay
    size_t keep = 0;  // how many blocks stay
    bool has_definitions = false;
    std::vector<Block> blocks;  // from `from` on (from 0 when the parse had to start there)
    std::vector<size_t> starts;
    bool done = false;

    // Parses. Once `stop` is set the parse gives up soon and returns false, its blocks incomplete.
    bool run(const std::atomic<bool>* stop = nullptr);
};

struct Document {
    std::string source;
    std::vector<Block> blocks;
    std::vector<size_t> starts;
    bool has_definitions = false;

    // Blocks before `settled_blocks` are those of a whole parse of `source` up to `settled`, a line
    // start where no block was open; no later text changes them (but a late reference definition).
    size_t settled = 0;
    size_t settled_blocks = 0;
    size_t unsafe = 0;  // a line start that a whole parse found open: only later ones are tried

    // Where the next parse of streamed text starts, the blocks open there and how much of each the
    // document keeps: the blocks at each level (the document's, then each open container's), and the
    // spans, rows or code bytes of the open leaf.
    struct Resume {
        size_t at = 0;
        std::vector<OpenBlock> open;
        std::vector<size_t> kept;
        size_t leaf_kept = 0;
        Block::Kind leaf_kind = Block::Kind::Paragraph;
        uint8_t leaf_level = 0;
        bool leaf_lines = false;
    } resume;
    size_t retry_at = 0;  // a failed cut is tried again once `source` is this long
    size_t cut_after = 4096;  // a parse longer than this from the resume point moves it forward

    // What parses changed since the owner last cleared it: top-level blocks from `changed` on, and
    // of block `changed` itself only the spans from `changed_span` on (it is a paragraph or heading
    // whose other spans stayed as they were). npos when nothing changed.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t changed = npos;
    size_t changed_span = 0;
    void mark_changed(size_t block, size_t span = 0);

    // Appends streamed text and parses again from where the last parse can be resumed: its cost
    // grows with the text since that point, not with the block being written.
    void push(std::string_view delta);
    // Rebuilds the blocks from byte offset `from` of the source, or from `settled` when that lies
    // before it (a block start after it may still join the blocks before).
    void reparse(size_t from, bool streaming);
    // The closing parse `reparse(from, false)` would run. It takes the source along: the document's
    // is empty until `close` gives it back.
    Closing closing(size_t from);
    // Takes back the source of a closing parse made from this document, and its blocks once it ran.
    void close(Closing&& closed);
};

}  // namespace emu_guide::markdown
