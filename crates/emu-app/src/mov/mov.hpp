#pragma once
// QuickTime movies of Motion-JPEG frames and 16-bit stereo PCM sound.
//
//   auto movie = mov::MovWriter::create(std::move(output), 262144, 4389, 480, 320, 32768);
//   movie->add_frame(jpeg, samples);           // once per frame
//   auto out = std::move(*movie).finish();     // writes the index; hands back the output
//
// Media data streams into one "mdat" atom as it comes; the "moov" index follows it at
// the end, with 64-bit chunk offsets. All numbers are big-endian.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "capture/capture.hpp"
#include "emu_core/core.hpp"
#include "emu_core/result.hpp"

namespace kivrel::mov {

using Bytes = std::vector<uint8_t>;

struct Error {
    enum class Kind : uint8_t {
        TooLong,        // a count would reach 2^32
        FrameTooLarge,  // a JPEG of 4 GiB or more
        Output,         // the output's own error
    };
    Kind kind = Kind::Output;
    std::error_code os;

    static Error too_long() { return {Kind::TooLong, {}}; }
    static Error output(std::error_code e) { return {Kind::Output, e}; }
    std::string message() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = emu_core::Result<T, Error>;

// Where a movie goes: written in order, with seeks back for the header's size.
class Output {
public:
    virtual ~Output() = default;
    virtual emu_core::Result<void, std::error_code> write(std::span<const uint8_t> bytes) = 0;
    virtual emu_core::Result<void, std::error_code> seek(uint64_t offset) = 0;
    virtual emu_core::Result<void, std::error_code> seek_end() = 0;
    virtual emu_core::Result<void, std::error_code> flush() = 0;
    // Writes what is buffered and lets go of the file, where there is one.
    virtual emu_core::Result<void, std::error_code> close() { return flush(); }
};

// A movie in memory.
class MemoryOutput final : public Output {
public:
    emu_core::Result<void, std::error_code> write(std::span<const uint8_t> bytes) override;
    emu_core::Result<void, std::error_code> seek(uint64_t offset) override;
    emu_core::Result<void, std::error_code> seek_end() override;
    emu_core::Result<void, std::error_code> flush() override { return emu_core::ok; }
    Bytes bytes;

private:
    uint64_t at_ = 0;
};

// A file behind a write buffer; dropping it writes what is buffered and closes the file.
class FileOutput final : public Output {
public:
    static constexpr size_t BUFFER = 8192;
    explicit FileOutput(capture::File file) : file_(std::move(file)) { buffer_.reserve(BUFFER); }
    ~FileOutput() override;
    emu_core::Result<void, std::error_code> write(std::span<const uint8_t> bytes) override;
    emu_core::Result<void, std::error_code> seek(uint64_t offset) override;
    emu_core::Result<void, std::error_code> seek_end() override;
    emu_core::Result<void, std::error_code> flush() override;
    emu_core::Result<void, std::error_code> close() override;

private:
    capture::File file_;
    Bytes buffer_;
};

// A count as written in the index: under 2^32, or "the recording is too long for a movie".
Result<uint32_t> table_count(uint64_t count);

// Atom building.
struct Atom {
    // A payload beginning with a full atom's version and 24-bit flags.
    static Bytes full(uint8_t version, uint32_t flags);
    // Appends the unity matrix.
    static Bytes& matrix(Bytes& payload);
    // The finished atom: 32-bit size, the four-character type, the payload. Refused when
    // the atom would not fit a 32-bit size.
    static Result<Bytes> kind(const Bytes& payload, const char (&type)[5]);
};

class MovWriter {
public:
    // Writes the file's head ("ftyp" and the "mdat" header).
    static Result<MovWriter> create(std::unique_ptr<Output> output, uint32_t rate_numerator,
                                    uint32_t rate_denominator, uint16_t width, uint16_t height,
                                    uint32_t sample_rate);

    // One frame: its JPEG, then its sound (if any) as one chunk. A refused frame leaves
    // the file and the index as they were.
    Result<void> add_frame(std::span<const uint8_t> jpeg, std::span<const emu_core::core::Sample> sound);

    // Writes the index after the media, sets the "mdat" size and hands back the output.
    Result<std::unique_ptr<Output>> finish() &&;

    uint64_t frames() const { return video_.size(); }
    uint32_t rate_numerator() const { return numerator_; }
    uint32_t rate_denominator() const { return denominator_; }

    // Index builders.
    Result<Bytes> moov() const;
    Result<Bytes> video_track(uint64_t media_duration, uint32_t track_duration) const;
    Result<Bytes> sound_track(uint32_t time_scale, uint32_t track_duration) const;
    static Result<Bytes> tkhd(uint32_t track_id, uint32_t duration, uint16_t volume, bool picture,
                              uint16_t width, uint16_t height);
    static Result<Bytes> mdhd(uint32_t time_scale, uint64_t duration);
    static Result<Bytes> hdlr(const char (&component_type)[5], const char (&subtype)[5], const std::string& name);
    static Result<Bytes> minf(const Bytes& media_header, const Bytes& sample_table);
    static Result<Bytes> dinf();
    static Result<Bytes> co64(std::span<const uint64_t> offsets);

    // The sound's time scale for the movie so far: the samples over the video's length.
    uint32_t sound_rate() const;

private:
    MovWriter() = default;
    struct VideoSample {
        uint64_t offset;
        uint32_t size;
    };
    struct SoundChunk {
        uint64_t offset;
        uint32_t frames;
    };
    Result<void> put(std::span<const uint8_t> bytes);

    std::unique_ptr<Output> out_;
    std::vector<VideoSample> video_;
    std::vector<SoundChunk> sound_;
    uint64_t mdat_ = 20;
    uint64_t end_ = 36;
    uint64_t sound_total_ = 0;
    uint32_t numerator_ = 1;
    uint32_t denominator_ = 1;
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    uint32_t sample_rate_ = 0;
};

}  // namespace kivrel::mov
