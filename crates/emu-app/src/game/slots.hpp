#pragma once
// The state slot choice: what a slot's file holds (when it was saved and its small picture),
// read off the UI thread, and the texts the notice shows of it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/video.hpp"

namespace kivrel::game::slots {

struct Thumbnail {
    std::vector<uint8_t> rgb;  // red, green, blue per pixel, rows from the top
    uint16_t width = 0;
    uint16_t height = 0;
};

struct SlotPreview {
    std::chrono::system_clock::time_point saved;
    std::optional<Thumbnail> thumbnail;
};

// The largest thumbnail side shown.
inline constexpr uint16_t MAX_THUMBNAIL_SIDE = 1024;

// The slot after `slot` (1 → 2 → 3 → 4 → 1), or before it (1 → 4 → 3 → 2 → 1).
uint8_t next_slot(uint8_t slot, bool forward);

// What the file holds; none when it cannot be read or is not a save state.
std::optional<SlotPreview> read_preview(const std::filesystem::path& path);

// "just now", "{} min ago", "{} h ago" or "{} days ago" for an age in whole seconds.
std::string age_text(uint64_t seconds);
// Whole seconds from `saved` to `now`; 0 when `saved` lies ahead.
uint64_t age_seconds(std::chrono::system_clock::time_point saved, std::chrono::system_clock::time_point now);

// The picture of a thumbnail: opaque black filled from the byte triples in row order. None for
// an empty thumbnail, one whose bytes are fewer than its size needs, or a side above 1024.
std::optional<emu_core::video::Frame> thumbnail_frame(std::span<const uint8_t> rgb, uint16_t width, uint16_t height);

// The notice of a slot chosen while a game runs: "State slot 3 · empty", or when it was saved
// ("State slot 3 · saved 5 min ago").
std::string slot_text(uint8_t slot, const std::optional<SlotPreview>& preview, std::chrono::system_clock::time_point now);

}  // namespace kivrel::game::slots
