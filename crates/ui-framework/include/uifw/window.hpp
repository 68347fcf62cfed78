#pragma once
// A window: renders its root view's element tree when dirty, routes input to the last frame's elements.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "uifw/action.hpp"
#include "uifw/element.hpp"
#include "uifw/error.hpp"
#include "uifw/geometry.hpp"
#include "uifw/gpu.hpp"
#include "uifw/scene.hpp"
#include "uifw/text.hpp"

namespace uifw {

class App;
class Subscription;
class InputHandler;
namespace detail {
struct EntitySlot;
struct WindowState;
}  // namespace detail

struct WindowBounds {
    enum class Kind { Windowed, Maximized, Fullscreen };
    Kind kind = Kind::Windowed;
    Bounds bounds{{0, 0}, {1024, 768}};
    // Whether the origin places the window; without a place it opens centred on its display.
    bool placed = true;
    static WindowBounds windowed(Bounds b) { return {Kind::Windowed, b}; }
    static WindowBounds centered(Size s) { return {Kind::Windowed, {{0, 0}, s}, false}; }
    bool operator==(const WindowBounds&) const = default;
};

struct TitlebarOptions {
    bool appears_transparent = false;
    std::optional<Point> traffic_light_position;
};

enum class WindowKind { Normal, PopUp };
enum class WindowDecorations { Default, Client, Server };

struct WindowOptions {
    // Bounds too large for the display's usable area (with the window manager's frame, reaching its width or
    // height) are made smaller than it, each side at most 7/8 of the area's, and put in it; a frame's corner off
    // its top or left is put in it. A full-screen window takes them when it leaves full screen; full-screen or
    // maximized bounds that cover the display give the default window. No bounds: 1024 x 768, centred.
    std::optional<WindowBounds> bounds;
    std::optional<uint32_t> display;
    std::string title = "kivrel";
    std::optional<TitlebarOptions> titlebar;
    std::optional<Size> min_size;
    // The plain window's size where its bounds give none (full-screen or maximized bounds, or bounds kept, that
    // cover the whole display): centred. None: 1024 x 768.
    std::optional<Size> default_size;
    bool focus = true, show = true, movable = true, resizable = true, minimizable = true;
    WindowKind kind = WindowKind::Normal;
    WindowDecorations decorations = WindowDecorations::Default;
    std::string app_id;
    float scale = 1;  // headless only: the device scale factor
};

class Window {
public:
    ~Window();
    uint64_t id() const;
    Size viewport_size() const;
    // Where the window is: the origin is its outer corner (its frame's, where a window manager frames it),
    // the corner WindowOptions::bounds places; the size is its content's.
    Bounds bounds() const;
    // The window's placement as it is kept: windowed at its bounds; or maximized or full screen (whoever
    // made it so: the program or the window manager) with the bounds it last had while it was neither,
    // which it takes again.
    WindowBounds window_bounds() const;
    // Whether the window system has placed the window: at once with no window manager; with one, once it shows
    // the window in its frame. Until then bounds() and window_bounds() give where the program put it.
    bool is_placed() const;
    float scale_factor() const;
    std::optional<uint32_t> display() const;
    float refresh_rate_hz() const;
    bool is_fullscreen() const;
    void toggle_fullscreen();
    void set_title(const std::string& title);
    void activate();
    void minimize();
    void zoom();
    // Closes the window without asking.
    void remove();
    bool is_window_active() const;
    // Client-decorated windows: the drawn close, minimise and maximise buttons.
    void set_window_buttons_visible(bool visible);
    Subscription observe_activation(std::function<void(Window&, App&)> fn);
    Subscription observe_bounds(std::function<void(Window&, App&)> fn);
    // After each frame that reached the screen: presented while the window can be seen, shown (not hidden or
    // minimized) and, under an X window manager, in a frame it has mapped too. What a frame drew has been seen
    // from then on.
    Subscription observe_presented(std::function<void(Window&, App&)> fn);
    // When the window stops being seen: hidden or minimized. The next frame presented tells it is seen again.
    Subscription observe_hidden(std::function<void(Window&, App&)> fn);
    // Asked on a user close; false keeps the window.
    void on_should_close(std::function<bool(Window&, App&)> fn);
    void request_animation_frame();
    // Draws again once the app clock reaches `at`, without drawing in between for it. Asked while drawing (a
    // render, an animation, a prepaint) it holds for that frame's content: the earliest request wins, and the
    // cached views and lists whose content asked render again at that instant.
    void request_frame_at(Instant at);
    void refresh();
    bool is_dirty() const;
    float rem_size() const;
    TextSystem& text_system();
    App& app();

    // Focus.
    std::optional<uint64_t> focused() const;
    void focus(const FocusHandle& h);
    void blur();
    // Runs when focus enters h's subtree from outside (or leaves it), checked after each frame.
    Subscription on_focus_in(const FocusHandle& h, std::function<void(Window&, App&)> fn);
    Subscription on_focus_out(const FocusHandle& h, std::function<void(Window&, App&)> fn);

    // Actions: to the focus path (capture then bubble), then the app.
    void dispatch_action(const Action& action);
    bool is_action_available(const Action& action) const;

    // Image cache.
    void drop_image(const Image& image);
    void drop_image_path(const std::string& path);
    // The decoded image for a path, loading in the background on first ask.
    std::optional<Image> image_for_path(const std::string& path);

    // Paint-time API (canvas paint callbacks and elements).
    void paint_quad(const Quad& q);
    void paint_shadows(Bounds bounds, Corners<float> radii, const std::vector<BoxShadow>& shadows);
    void paint_image(Bounds bounds, Corners<float> radii, const Image& image, Sampling sampling = Sampling::Linear);
    void paint_svg(Bounds bounds, const std::string& path, Rgba color, float rotation = 0);
    void paint_glyph(const GlyphPrim& g);
    void paint_texture(Bounds bounds, const GpuTexture& texture, Corners<float> radii = {},
                       Sampling sampling = Sampling::Linear);
    // The window's GPU interface; null without a drawing backend (headless).
    Gpu* gpu();
    void paint_underline(Bounds bounds, Rgba color, bool wavy);
    void with_content_mask(Bounds mask, const std::function<void()>& fn);
    void set_cursor_style(Cursor c);
    Bounds content_mask() const;
    float paint_opacity() const;

    // Window-wide mouse listeners for the frame being painted (E: MouseDownEvent, MouseUpEvent, MouseMoveEvent,
    // ScrollWheelEvent): they see every such event, before the elements, until the next frame replaces them.
    template <class E>
    void on_mouse_event(std::function<void(const E&, Window&, App&)> fn) {
        add_mouse_listener(typeid(E), [fn = std::move(fn)](const void* e, Window& w, App& a) {
            fn(*static_cast<const E*>(e), w, a);
        });
    }
    // Paint-time: while `focus` is focused, platform text input of the next frames goes to `handler`.
    void handle_input(const FocusHandle& focus, Bounds element_bounds, std::shared_ptr<InputHandler> handler);
    // The handler registered by the last frame, if its element has focus.
    std::shared_ptr<InputHandler> input_handler() const;
    // The system's emoji and symbols palette (nothing on Linux; recorded by the headless platform).
    void show_character_palette();

    // Reads the next presented frame into a PNG file (SDL windows).
    Result<void> capture_png(const std::string& path);

    // Inspection (tests, the UI probe).
    const Scene& scene() const;
    Cursor cursor() const;
    std::string dump_tree() const;
    std::optional<Bounds> bounds_of(const std::string& global_id) const;
    const Element* root_element() const;

    // Input entry points (platform and test driver).
    void handle_mouse_down(const MouseDownEvent& e);
    void handle_mouse_up(const MouseUpEvent& e);
    void handle_mouse_move(const MouseMoveEvent& e);
    void handle_scroll(const ScrollWheelEvent& e);
    void handle_key_down(const KeyDownEvent& e);
    void handle_key_up(const KeyUpEvent& e);
    void handle_modifiers(const ModifiersChangedEvent& e);
    void handle_file_drop(const FileDropEvent& e);
    // Committed text without a key press (input method commits, a typed text in tests).
    void handle_text_input(const std::string& text);
    // An input method's provisional text with its selection (UTF-16 units within `text`); empty text ends it.
    void handle_composition(const std::string& text, std::optional<Utf16Range> selected);
    // A new size or scale, or a move (the same size): the bounds observers hear of any change.
    void handle_resize(Size logical, float scale);
    void handle_activation(bool active);
    // The window was hidden or minimized.
    void handle_hidden();
    // A user close request (title bar button, window manager).
    void request_close();

    // Renders, lays out, prepaints and paints a frame; presents it when the platform draws.
    void draw();

    // Internals.
    Window(App& app, uint64_t id);
    void set_root(std::shared_ptr<detail::EntitySlot> slot, std::function<AnyElement(Window&, App&)> render);
    detail::WindowState& state() { return *s_; }
    const detail::WindowState& state() const { return *s_; }

private:
    void update_text_input();
    void arm_frame_timer();
    void notify_bounds(bool resized);
    void add_mouse_listener(std::type_index type, std::function<void(const void*, Window&, App&)> fn);
    std::unique_ptr<detail::WindowState> s_;
};

}  // namespace uifw
