#pragma once
// Running test programs on the core: files, serial text, the LD B,B signal and screenshots.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/media.hpp"
#include "emu_core/video.hpp"
#include "emu_gb/gb.hpp"
#include "machine.hpp"

namespace gbtest {

namespace fs = std::filesystem;

inline fs::path shared(const std::string& relative) { return fs::path(KIVREL_SHARED_DIR) / "testroms/gb" / relative; }

inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A private copy of a file in a fresh temporary folder, removed at the end.
class TempCopy {
public:
    explicit TempCopy(const fs::path& source) {
        char pattern[] = "/tmp/kivrel-gb-XXXXXX";
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? std::string(tmp) + "/kivrel-gb-XXXXXX" : pattern;
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back(0);
        dir_ = mkdtemp(buf.data());
        path_ = dir_ / source.filename();
        try {
            fs::copy_file(source, path_);
        } catch (...) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            throw;
        }
    }
    ~TempCopy() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_;
    fs::path path_;
};

struct Loaded {
    std::vector<uint8_t> rom;
    std::unique_ptr<emu_gb::Gb> gb;
};

inline Loaded load_rom(const std::vector<uint8_t>& rom, uint8_t dmg_colors = 0, int64_t clock = 0,
                       std::optional<std::vector<uint8_t>> save = std::nullopt) {
    Loaded l{rom, nullptr};
    emu_core::Media media;
    media.rom = l.rom;
    media.clock = clock;
    media.gb_colours[0] = dmg_colors;
    if (save) media.save = std::span<const uint8_t>(*save);
    auto gb = emu_gb::Gb::create(media);
    if (gb) l.gb = std::move(gb.value());
    return l;
}

inline Loaded load_shared(const std::string& relative, uint8_t dmg_colors = 0) {
    TempCopy copy(shared(relative));
    return load_rom(read_file(copy.path()), dmg_colors);
}

inline std::string serial_text(const emu_gb::Gb& gb) {
    auto log = gb.serial_log();
    return std::string(log.begin(), log.end());
}

// Runs whole frames until the serial text holds one of the words, or the budget ends.
inline std::string run_for_serial(emu_gb::Gb& gb, int max_frames, std::initializer_list<const char*> words) {
    emu_core::core::Samples audio;
    for (int f = 0; f < max_frames; ++f) {
        gb.run_frame({}, audio);
        audio.clear();
        if (f % 30 == 0) {
            std::string text = serial_text(gb);
            for (const char* w : words)
                if (text.find(w) != std::string::npos) return text;
        }
    }
    return serial_text(gb);
}

// Steps until the processor is about to execute LD B,B (opcode 0x40). Answers whether it did.
inline bool run_to_ld_b_b(emu_gb::Gb& gb, uint64_t max_dots) {
    auto& m = gb.machine();
    uint64_t end = m.bus.cycles + max_dots;
    while (m.bus.cycles < end) {
        if (!m.cpu.halted && !m.cpu.locked && m.bus.peek(m.cpu.pc) == 0x40) return true;
        gb.step();
    }
    return false;
}

// Decoded picture in the frame's pixel form, or none.
std::optional<emu_core::video::Frame> load_png(const fs::path& path);
// The number of pixels whose colour differs (every pixel when the sizes differ).
size_t differing_pixels(const emu_core::video::Frame& a, const emu_core::video::Frame& b);
void write_png(const fs::path& path, const emu_core::video::Frame& frame);

}  // namespace gbtest
