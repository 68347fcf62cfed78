// The state slot choice: the slot moves at once; with a game running, the slot's file is read
// in the background and the notice then tells when it was saved, with its picture.

#include "view/slot_choice.hpp"

#include <fmt/format.h>

#include "emu_state/state.hpp"
#include "persist/persist.hpp"
#include "video/video.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::slots {

namespace fs = std::filesystem;

uint8_t next_slot(uint8_t slot, bool forward) {
    unsigned s = slot % 4u;
    return static_cast<uint8_t>(forward ? s + 1 : (s ^ 2u) + 1);
}

std::optional<SlotPreview> read_preview(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    SlotPreview preview;
    try {
        preview.saved = std::chrono::file_clock::to_sys(written);
    } catch (...) {
        return std::nullopt;
    }
    auto bytes = kivrel::persist::read_file(path);
    if (!bytes) return std::nullopt;
    auto view = emu_state::decode(bytes.value());
    if (!view) return std::nullopt;
    if (view->thumbnail) {
        const auto& t = *view->thumbnail;
        preview.thumbnail = Thumbnail{std::vector<uint8_t>(t.rgb.begin(), t.rgb.end()), t.width, t.height};
    }
    return preview;
}

uint64_t age_seconds(std::chrono::system_clock::time_point saved, std::chrono::system_clock::time_point now) {
    if (saved >= now) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - saved).count());
}

std::string age_text(uint64_t seconds) {
    if (seconds < 60) return "just now";
    if (seconds < 3600) return fmt::format("{} min ago", seconds / 60);
    if (seconds < 86400) return fmt::format("{} h ago", seconds / 3600);
    return fmt::format("{} days ago", seconds / 86400);
}

std::optional<emu_core::video::Frame> thumbnail_frame(std::span<const uint8_t> rgb, uint16_t width, uint16_t height) {
    if (width == 0 || height == 0 || width > MAX_THUMBNAIL_SIDE || height > MAX_THUMBNAIL_SIDE) return std::nullopt;
    size_t pixels = static_cast<size_t>(width) * height;
    if (rgb.size() / 3 < pixels) return std::nullopt;
    emu_core::video::Frame frame(width, height);
    for (size_t i = 0; i < pixels; ++i)
        frame.pixels[i] = 0xFF000000u | uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return frame;
}

}  // namespace kivrel::slots

namespace kivrel::view {

void EmulatorView::change_state_slot(bool forward, Cx& cx) {
    uint8_t slot = kivrel::slots::next_slot(settings.slot, forward);
    settings.slot = slot;
    show_for(fmt::format("State slot {}", slot), false, cx);
    save_settings(cx);
    Session* s = game.session();
    if (!s) return;
    std::filesystem::path path = s->states.to_read(slot);
    using Preview = std::optional<kivrel::slots::SlotPreview>;
    slot_task = cx.spawn_background<Preview>([path] { return kivrel::slots::read_preview(path); },
                                             [slot](EmulatorView& v, Preview preview, Cx& cx) {
                                                 v.slot_task.detach();
                                                 if (!preview) {
                                                     v.show_for(fmt::format("State slot {} · empty", slot), false, cx);
                                                     return;
                                                 }
                                                 auto age = kivrel::slots::age_seconds(
                                                     preview->saved, std::chrono::system_clock::now());
                                                 v.show_for(fmt::format("State slot {} · saved {}", slot,
                                                                        kivrel::slots::age_text(age)),
                                                            false, cx);
                                                 if (!preview->thumbnail) return;
                                                 const auto& t = *preview->thumbnail;
                                                 auto frame = kivrel::slots::thumbnail_frame(t.rgb, t.width, t.height);
                                                 if (!frame) return;
                                                 if (v.slot_picture) v.retired_images.push_back(std::move(*v.slot_picture));
                                                 v.slot_picture = kivrel::video::render_image(*frame, 2);
                                                 cx.notify();
                                             });
}

}  // namespace kivrel::view
