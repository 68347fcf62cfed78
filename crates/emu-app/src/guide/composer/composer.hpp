#pragma once
// The Guide's question field: a view owning the text buffer, its last layout, focus, revision and looks, with the
// editing commands, the platform text-input client and the events it reports to its owner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guide/composer/buffer.hpp"
#include "uifw/app.hpp"
#include "uifw/text.hpp"
#include "uifw/text_input.hpp"

namespace kivrel::guide::composer {

enum class ComposerEvent : uint8_t { Submit = 0, Cancel = 1, RecallLast = 2, Changed = 3 };

// One visual row of the laid-out text.
struct VisualRow {
    size_t line = 0;   // entry of Drawn::lines
    size_t start = 0;  // byte offsets in the whole text
    size_t end = 0;
    float x = 0;       // x of the row's first glyph within its unwrapped line
    bool ends_line = false;
    bool operator==(const VisualRow&) const = default;
};

// The field's last layout.
struct Drawn {
    std::vector<std::pair<size_t, uifw::ShapedText>> lines;  // (start in the text, shaped line) per logical line
    std::vector<VisualRow> rows;
    uint64_t revision = 0;
    uifw::Point origin;
    float width = 0, height = 0;
    float line_height = 0;
    float content_height = 0;

    // The row holding an offset: the last one starting at or before it (0 when none).
    size_t row_of(size_t offset) const;
    // x of an offset within row r, from the row's left edge (0 when the row's line is missing).
    float x_in_row(size_t r, size_t offset) const;
    // The offset in row r nearest to x (from the field's left edge).
    size_t offset_in_row(size_t r, std::string_view text, float x) const;
};

enum class Direction { Up, Down };

class Composer {
public:
    explicit Composer(uifw::Context<Composer>& cx);

    Buffer buffer;
    std::shared_ptr<const std::string> placeholder = std::make_shared<const std::string>();
    std::optional<Drawn> drawn;
    std::optional<float> goal_x;
    uifw::FocusHandle focus_handle;
    uint64_t revision = 0;
    uifw::Hsla text_color{0.66667f, 0.09091f, 0.93529f, 1.0f};
    uifw::Hsla placeholder_color{0.66667f, 0.08654f, 0.59216f, 1.0f};
    uifw::Hsla selection_color{0.60801f, 0.85646f, 0.5902f, 0.4f};
    uifw::Hsla caret_color{0.66667f, 0.09091f, 0.93529f, 1.0f};
    float text_size = 14.5f;
    float line_height = 22.0f;
    float max_height = 160.0f;
    float scroll_y = 0;
    bool reveal_caret = false;
    bool selecting = false;

    uifw::AnyElement render(uifw::Window& window, uifw::Context<Composer>& cx);

    // Shared steps.
    void move_to(size_t target, uifw::Context<Composer>& cx);
    void select_to(size_t head, uifw::Context<Composer>& cx);
    void delete_towards(size_t target, uifw::Context<Composer>& cx);
    void insert(std::string text, uifw::Context<Composer>& cx);

    // Whole text, clipboard, rows.
    void set_text(std::string text, uifw::Context<Composer>& cx);
    void copy(uifw::App& app) const;
    bool layout_current() const;
    size_t row_start(size_t offset) const;
    size_t row_end(size_t offset) const;
    size_t vertical(size_t offset, Direction dir);

    // The commands, one per action.
    void submit(uifw::Context<Composer>& cx);
    void cancel(uifw::Context<Composer>& cx);
    void newline(uifw::Context<Composer>& cx);
    void paste(uifw::Context<Composer>& cx);
    void copy_selection(uifw::Context<Composer>& cx);
    void cut_selection(uifw::Context<Composer>& cx);
    void select_all(uifw::Context<Composer>& cx);
    void backspace(uifw::Context<Composer>& cx);
    void delete_forward(uifw::Context<Composer>& cx);
    void delete_word_left(uifw::Context<Composer>& cx);
    void delete_word_right(uifw::Context<Composer>& cx);
    void delete_to_line_start(uifw::Context<Composer>& cx);
    void delete_to_line_end(uifw::Context<Composer>& cx);
    void move_left(uifw::Context<Composer>& cx);
    void move_right(uifw::Context<Composer>& cx);
    void move_up(uifw::Context<Composer>& cx);
    void move_down(uifw::Context<Composer>& cx);
    void move_word_left(uifw::Context<Composer>& cx);
    void move_word_right(uifw::Context<Composer>& cx);
    void move_to_line_start(uifw::Context<Composer>& cx);
    void move_to_line_end(uifw::Context<Composer>& cx);
    void move_to_start(uifw::Context<Composer>& cx);
    void move_to_end(uifw::Context<Composer>& cx);
    void select_left(uifw::Context<Composer>& cx);
    void select_right(uifw::Context<Composer>& cx);
    void select_up(uifw::Context<Composer>& cx);
    void select_down(uifw::Context<Composer>& cx);
    void select_word_left(uifw::Context<Composer>& cx);
    void select_word_right(uifw::Context<Composer>& cx);
    void select_to_line_start(uifw::Context<Composer>& cx);
    void select_to_line_end(uifw::Context<Composer>& cx);
    void select_to_start(uifw::Context<Composer>& cx);
    void select_to_end(uifw::Context<Composer>& cx);
    void show_character_palette(uifw::Window& window);

    // Platform text input (UTF-16 positions).
    std::optional<std::pair<std::string, uifw::Utf16Range>> text_for_range(uifw::Utf16Range range, uifw::Window&,
                                                                           uifw::Context<Composer>&);
    std::optional<uifw::UTF16Selection> selected_text_range(uifw::Window&, uifw::Context<Composer>&);
    std::optional<uifw::Utf16Range> marked_text_range(uifw::Window&, uifw::Context<Composer>&);
    void unmark_text(uifw::Window&, uifw::Context<Composer>& cx);
    void replace_text_in_range(std::optional<uifw::Utf16Range> range, const std::string& text, uifw::Window&,
                               uifw::Context<Composer>& cx);
    void replace_and_mark_text_in_range(std::optional<uifw::Utf16Range> range, const std::string& text,
                                        std::optional<uifw::Utf16Range> selected, uifw::Window&,
                                        uifw::Context<Composer>& cx);
    std::optional<uifw::Bounds> bounds_for_range(uifw::Utf16Range range, uifw::Bounds element_bounds, uifw::Window&,
                                                 uifw::Context<Composer>&);
    std::optional<size_t> character_index_for_point(uifw::Point point, uifw::Window&, uifw::Context<Composer>&);

    // Pointer: the offset under a window point, and the field's press, drag, release and wheel.
    size_t pointer_offset(uifw::Point p) const;
    void press(const uifw::MouseDownEvent& e, uifw::Window& window, uifw::Context<Composer>& cx);
    void drag(const uifw::MouseMoveEvent& e, uifw::Context<Composer>& cx);
    void wheel(const uifw::ScrollWheelEvent& e, uifw::Context<Composer>& cx);

private:
    // Raises the revision and reports the change when the text changed; then forgets the goal, reveals the
    // caret and redraws.
    void after_edit(bool changed, uifw::Context<Composer>& cx);
    void moved(uifw::Context<Composer>& cx);
    // A vertical move or selection from `from`, keeping the goal x; nothing in an empty field.
    void vertical_step(size_t from, Direction dir, bool select, uifw::Context<Composer>& cx);
    std::optional<Range> byte_range(std::optional<uifw::Utf16Range> range) const;
};

}  // namespace kivrel::guide::composer
