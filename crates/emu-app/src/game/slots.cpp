// The state slot choice: the next slot, what a slot's file holds and the notice that tells it.

#include "game/slots.hpp"

#include <fmt/format.h>

#include "emu_state/state.hpp"
#include "persist/persist.hpp"

namespace kivrel::game::slots {

namespace fs = std::filesystem;

uint8_t next_slot(uint8_t slot, bool forward) {
    // Modulo 4 turns slot 4 into 0, so forward is s + 1 (4 gives 1). Backward, flipping bit 1 and
    // adding one steps down: 1 gives 3 + 1 = 4, 4 gives 2 + 1 = 3, 3 gives 1 + 1 = 2, and 2 gives
    // 0 + 1 = 1. Other values are taken modulo 4 first, so 5 acts as 1.
    unsigned s = slot % 4u;
    return static_cast<uint8_t>(forward ? s + 1 : (s ^ 2u) + 1);
}

std::optional<SlotPreview> read_preview(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A missing path, a folder or a status error all mean no preview, as does a failing write-time
    // read below.
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    SlotPreview preview;
    try {
        // Any exception while turning the file's write time into system time gives no preview
        // rather than escaping.
        preview.saved = std::chrono::file_clock::to_sys(written);
    } catch (...) {
        return std::nullopt;
    }
    auto bytes = kivrel::persist::read_file(path, kivrel::persist::largest_state_cap());
    if (!bytes) return std::nullopt;
    auto view = emu_state::decode(bytes.value());
    if (!view) return std::nullopt;
    // A state without a thumbnail still gives a preview that has only its time.
    if (view->thumbnail) {
        const auto& t = *view->thumbnail;
        preview.thumbnail = Thumbnail{std::vector<uint8_t>(t.rgb.begin(), t.rgb.end()), t.width, t.height};
    }
    return preview;
}

uint64_t age_seconds(std::chrono::system_clock::time_point saved, std::chrono::system_clock::time_point now) {
    // A save time ahead of now (a clock set back) counts as zero age instead of wrapping the
    // unsigned count.
    if (saved >= now) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - saved).count());
}

std::string age_text(uint64_t seconds) {
    // Division floors: 119 seconds is "1 min ago" and 3599 is "59 min ago".
    if (seconds < 60) return "just now";
    if (seconds < 3600) return fmt::format("{} min ago", seconds / 60);
    if (seconds < 86400) return fmt::format("{} h ago", seconds / 3600);
    return fmt::format("{} days ago", seconds / 86400);
}

std::optional<emu_core::video::Frame> thumbnail_frame(std::span<const uint8_t> rgb, uint16_t width, uint16_t height) {
    if (width == 0 || height == 0 || width > MAX_THUMBNAIL_SIDE || height > MAX_THUMBNAIL_SIDE) return std::nullopt;
    size_t pixels = static_cast<size_t>(width) * height;
    // Extra trailing bytes are ignored. A 160 × 144 thumbnail needs 23040 pixels, that is 69120
    // bytes. The side limit keeps the product at most 1024², so it cannot overflow.
    if (rgb.size() / 3 < pixels) return std::nullopt;
    emu_core::video::Frame frame(width, height);
    for (size_t i = 0; i < pixels; ++i)
        frame.pixels[i] = 0xFF000000u | uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    return frame;
}

std::string slot_text(uint8_t slot, const std::optional<SlotPreview>& preview, std::chrono::system_clock::time_point now) {
    if (!preview) return fmt::format("State slot {} · empty", slot);
    return fmt::format("State slot {} · saved {}", slot, age_text(age_seconds(preview->saved, now)));
}

}  // namespace kivrel::game::slots
