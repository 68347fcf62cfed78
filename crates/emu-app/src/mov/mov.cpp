/*
 * Writes a QuickTime movie of JPEG frames and 16-bit two-channel PCM sound to an Output. create
 * writes an ftyp atom and the header of an mdat atom whose 64-bit size is left zero. add_frame
 * then appends each frame's JPEG and its sound to the data and records their offsets and sizes.
 * finish builds the moov index from those records, writes it after the data and seeks back to fill
 * in the mdat size. MemoryOutput keeps the bytes in a vector, and FileOutput buffers writes to a
 * file descriptor.
 */
#include "mov/mov.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace kivrel::mov {

namespace {

using u128 = unsigned __int128;

// be16, be32 and be64 write their values most significant byte first.
void be16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void be64(Bytes& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Copies the four characters of a type code and leaves out the terminating NUL.
void four(Bytes& b, const char (&t)[5]) { b.insert(b.end(), t, t + 4); }
void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Saturates at the 32-bit maximum instead of wrapping.
uint32_t clamp32(u128 v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// ⌈a ÷ b⌉ in milliseconds-sized arithmetic, limited to 32 bits.
uint32_t ceil_div32(u128 a, u128 b) { return clamp32((a + b - 1) / b); }

// The atom around concatenated children.
Result<Bytes> wrap(const char (&type)[5], std::initializer_list<const Bytes*> children) {
    // The children are copied one after another into one payload, and Atom::kind prefixes it with
    // size and type.
    Bytes payload;
    for (auto* c : children) append(payload, *c);
    return Atom::kind(payload, type);
}

// Evaluates expr once and returns its error from the enclosing function on failure; otherwise it
// moves the value into var. The hidden name var##_r means each var can be used only once per
// scope.
#define TRY(var, expr)                                          \
    auto var##_r = (expr);                                      \
    if (!var##_r) return emu_core::err(std::move(var##_r.error())); \
    auto var = std::move(var##_r.value())

// CHECK is like TRY for results whose value is not needed; the do/while lets it stand as one
// statement.
#define CHECK(expr)                                        \
    do {                                                   \
        auto check_r = (expr);                             \
        if (!check_r) return emu_core::err(std::move(check_r.error())); \
    } while (0)

}  // namespace

// Output errors carry the operating system's error, whose own message is returned.
std::string Error::message() const {
    switch (kind) {
        case Kind::TooLong: return "the recording is too long for a movie";
        case Kind::FrameTooLarge: return "frame too large";
        case Kind::Output: break;
    }
    return os.message();
}

// ---- outputs ------------------------------------------------------------------------

emu_core::Result<void, std::error_code> MemoryOutput::write(std::span<const uint8_t> b) {
    // Writes over whatever is at at_ and grows the vector when the write runs past its end. After
    // a seek past the end, the gap is filled with zeros by resize.
    if (at_ + b.size() > bytes.size()) bytes.resize(at_ + b.size());
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<ptrdiff_t>(at_));
    at_ += b.size();
    return emu_core::ok;
}
// The offset is not checked; a later write extends the bytes up to it.
emu_core::Result<void, std::error_code> MemoryOutput::seek(uint64_t offset) {
    at_ = offset;
    return emu_core::ok;
}
emu_core::Result<void, std::error_code> MemoryOutput::seek_end() {
    at_ = bytes.size();
    return emu_core::ok;
}

// The result of close is dropped because a destructor cannot report it; call close directly to see
// errors.
FileOutput::~FileOutput() { (void)close(); }

emu_core::Result<void, std::error_code> FileOutput::write(std::span<const uint8_t> b) {
    // When the new bytes would overfill the buffer, the buffer is flushed first. A block of at
    // least BUFFER bytes then goes straight to the file, which keeps the order of bytes.
    if (buffer_.size() + b.size() > BUFFER) {
        auto f = flush();
        if (!f) return f;
        if (b.size() >= BUFFER) return file_.write_all(b);
    }
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    return emu_core::ok;
}

emu_core::Result<void, std::error_code> FileOutput::flush() {
    if (buffer_.empty()) return emu_core::ok;
    auto w = file_.write_all(buffer_);
    buffer_.clear();  // what failed to go is not tried again
    return w;
}

// Flushing first makes buffered bytes land at the old position before the file offset moves.
emu_core::Result<void, std::error_code> FileOutput::seek(uint64_t offset) {
    auto f = flush();
    if (!f) return f;
    if (::lseek(file_.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return emu_core::err(std::error_code(errno, std::generic_category()));
    return emu_core::ok;
}

emu_core::Result<void, std::error_code> FileOutput::seek_end() {
    auto f = flush();
    if (!f) return f;
    if (::lseek(file_.fd(), 0, SEEK_END) < 0) return emu_core::err(std::error_code(errno, std::generic_category()));
    return emu_core::ok;
}

emu_core::Result<void, std::error_code> FileOutput::close() {
    // A closed file (fd below zero) makes close a no-op, so the destructor may run after an
    // explicit close. close still runs when flush failed, and the flush error is the one reported.
    if (file_.fd() < 0) return emu_core::ok;
    auto f = flush();
    auto c = file_.close();
    if (!f) return f;
    return c;
}

// ---- atoms --------------------------------------------------------------------------

Result<uint32_t> table_count(uint64_t count) {
    // Counts in the index tables are 32-bit; anything larger makes the recording TooLong.
    if (count > 0xFFFFFFFFull) return emu_core::err(Error::too_long());
    return static_cast<uint32_t>(count);
}

// The header of a full atom: one version byte, then 24 bits of flags, high byte first.
Bytes Atom::full(uint8_t version, uint32_t flags) {
    return {version, static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
}

Bytes& Atom::matrix(Bytes& p) {
    // The identity matrix: 1.0 in 16.16 fixed point on the first two diagonal entries, and 1.0 in
    // 2.30 fixed point (0x40000000) on the last.
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) be32(p, v);
    return p;
}

// The 32-bit size counts the 8-byte header. A 12-byte payload, for example, gives an atom of size
// 20.
Result<Bytes> Atom::kind(const Bytes& payload, const char (&type)[5]) {
    // An index atom this large would need a 64-bit size; such a recording is refused.
    if (payload.size() > 0xFFFFFFFFull - 8) return emu_core::err(Error::too_long());
    Bytes atom;
    atom.reserve(payload.size() + 8);
    be32(atom, static_cast<uint32_t>(payload.size() + 8));
    four(atom, type);
    append(atom, payload);
    return atom;
}

// ---- writing ------------------------------------------------------------------------

Result<void> MovWriter::put(std::span<const uint8_t> bytes) {
    auto w = out_->write(bytes);
    if (!w) return emu_core::err(Error::output(w.error()));
    return emu_core::ok;
}

Result<MovWriter> MovWriter::create(std::unique_ptr<Output> output, uint32_t rate_numerator,
                                    uint32_t rate_denominator, uint16_t width, uint16_t height,
                                    uint32_t sample_rate) {
    MovWriter w;
    w.out_ = std::move(output);
    w.numerator_ = rate_numerator;
    w.denominator_ = rate_denominator;
    w.width_ = width;
    w.height_ = height;
    w.sample_rate_ = sample_rate;
    Bytes head;
    // The 20-byte ftyp atom has brand "qt  ", minor version 0x200 and one compatible brand "qt  ".
    // The mdat header that follows has size 1, which means a 64-bit size comes after the type; it
    // is written as 0 and filled in by finish.
    be32(head, 20);
    four(head, "ftyp");
    four(head, "qt  ");
    be32(head, 0x00000200);
    four(head, "qt  ");
    be32(head, 1);
    four(head, "mdat");
    be64(head, 0);
    auto r = w.put(head);
    if (!r) return emu_core::err(std::move(r.error()));
    return w;
}

Result<void> MovWriter::add_frame(std::span<const uint8_t> jpeg, std::span<const emu_core::core::Sample> sound) {
    // Both counts are checked before anything is written, so a refused frame leaves the data and
    // the tables as they were.
    if (!table_count(static_cast<uint64_t>(video_.size()) + 1) || !table_count(sound_total_ + sound.size()))
        return emu_core::err(Error::too_long());
    // Frame sizes are stored in 32 bits.
    if (jpeg.size() > 0xFFFFFFFFull) return emu_core::err(Error{Error::Kind::FrameTooLarge, {}});

    CHECK(put(jpeg));
    // The frame's offset is taken from end_ before end_ moves past the frame.
    video_.push_back({end_, static_cast<uint32_t>(jpeg.size())});
    end_ += jpeg.size();

    // Each sound chunk directly follows its frame's JPEG. A frame without sound adds no chunk, so
    // sound_ can have fewer entries than video_.
    if (!sound.empty()) {
        Bytes pcm;
        pcm.reserve(sound.size() * 4);
        for (const auto& s : sound)
            for (int16_t v : s) {
                // Each 16-bit value is written low byte first, the byte order of the "sowt" format
                // declared in the sound track.
                auto u = static_cast<uint16_t>(v);
                pcm.push_back(static_cast<uint8_t>(u));
                pcm.push_back(static_cast<uint8_t>(u >> 8));
            }
        CHECK(put(pcm));
        // A sound chunk records how many samples it holds, not its length in bytes; its byte
        // length is 4 bytes per sample.
        sound_.push_back({end_, static_cast<uint32_t>(sound.size())});
        end_ += pcm.size();
        sound_total_ += sound.size();
    }
    return emu_core::ok;
}

// Consumes the writer. The index goes after all the data. Then the mdat's 64-bit size, end_ minus
// mdat_, which covers its header and every chunk, is written 8 bytes past mdat_. The flushes
// around each seek make sure buffered bytes go to the right place, and seek_end leaves the output
// positioned at its end.
Result<std::unique_ptr<Output>> MovWriter::finish() && {
    TRY(index, moov());
    CHECK(put(index));
    auto step = [](emu_core::Result<void, std::error_code> r) -> Result<void> {
        if (!r) return emu_core::err(Error::output(r.error()));
        return emu_core::ok;
    };
    Bytes size;
    be64(size, end_ - mdat_);
    CHECK(step(out_->flush()));
    CHECK(step(out_->seek(mdat_ + 8)));
    CHECK(put(size));
    CHECK(step(out_->flush()));
    CHECK(step(out_->seek_end()));
    CHECK(step(out_->flush()));
    return std::move(out_);
}

// ---- the index ----------------------------------------------------------------------

uint32_t MovWriter::sound_rate() const {
    // Derives the sound rate from the samples actually recorded, so the sound lasts exactly as
    // long as the frames. length is the video's duration in units of 1/numerator second. For
    // example, 60 frames at 60/1 with 48000 samples gives (48000 × 60 + 30) / 60 = 48000. Without
    // frames or samples it falls back to sample_rate_. The result is kept within 1…65535 because
    // the sound description stores the rate in the upper 16 bits of a 32-bit field.
    u128 length = static_cast<u128>(video_.size()) * denominator_;
    u128 rate = sample_rate_;
    if (length > 0 && sound_total_ > 0) rate = (static_cast<u128>(sound_total_) * numerator_ + length / 2) / length;
    return static_cast<uint32_t>(std::clamp<u128>(rate, 1, 65535));
}

// Width and height are 16.16 fixed point and are written only for the picture track. The sound
// track passes a volume of 0x0100, which is 1.0.
Result<Bytes> MovWriter::tkhd(uint32_t track_id, uint32_t duration, uint16_t volume, bool picture, uint16_t width,
                              uint16_t height) {
    Bytes p = Atom::full(0, 0x000003);
    be32(p, 0);
    be32(p, 0);
    be32(p, track_id);
    zeros(p, 4);
    be32(p, duration);
    zeros(p, 8);
    be16(p, 0);
    be16(p, 0);
    be16(p, volume);
    zeros(p, 2);
    Atom::matrix(p);
    be32(p, picture ? static_cast<uint32_t>(width) << 16 : 0);
    be32(p, picture ? static_cast<uint32_t>(height) << 16 : 0);
    return Atom::kind(p, "tkhd");
}

// Version 1 stores the times and the duration in 64 bits, so a long media duration is not cut to
// 32 bits.
Result<Bytes> MovWriter::mdhd(uint32_t time_scale, uint64_t duration) {
    Bytes p = Atom::full(1, 0);
    be64(p, 0);
    be64(p, 0);
    be32(p, time_scale);
    be64(p, duration);
    be16(p, 0);
    be16(p, 0);
    return Atom::kind(p, "mdhd");
}

// The name is written as a length byte followed by its characters.
Result<Bytes> MovWriter::hdlr(const char (&component_type)[5], const char (&subtype)[5], const std::string& name) {
    Bytes p = Atom::full(0, 0);
    four(p, component_type);
    four(p, subtype);
    zeros(p, 12);
    p.push_back(static_cast<uint8_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    return Atom::kind(p, "hdlr");
}

// A data reference with one "alis" entry with flags 1 and no further data.
Result<Bytes> MovWriter::dinf() {
    TRY(alis, Atom::kind(Atom::full(0, 0x000001), "alis"));
    Bytes dref = Atom::full(0, 0);
    be32(dref, 1);
    append(dref, alis);
    TRY(dref_atom, Atom::kind(dref, "dref"));
    return Atom::kind(dref_atom, "dinf");
}

Result<Bytes> MovWriter::minf(const Bytes& media_header, const Bytes& sample_table) {
    TRY(data_handler, hdlr("dhlr", "alis", "DataHandler"));
    TRY(data_info, dinf());
    return wrap("minf", {&media_header, &data_handler, &data_info, &sample_table});
}

// 64-bit chunk offsets, so chunks past 4 GiB into the file can still be addressed.
Result<Bytes> MovWriter::co64(std::span<const uint64_t> offsets) {
    TRY(count, table_count(offsets.size()));
    Bytes p = Atom::full(0, 0);
    p.reserve(8 + offsets.size() * 8);
    be32(p, count);
    for (uint64_t o : offsets) be64(p, o);
    return Atom::kind(p, "co64");
}

// The media timescale is the rate's numerator, and each frame lasts denominator units, so one stts
// entry covers every frame. The track duration is given in milliseconds.
Result<Bytes> MovWriter::video_track(uint64_t media_duration, uint32_t track_duration) const {
    TRY(frames, table_count(video_.size()));
    TRY(header, tkhd(1, track_duration, 0, true, width_, height_));
    TRY(media_header, mdhd(numerator_, media_duration));
    TRY(handler, hdlr("mhlr", "vide", "VideoHandler"));

    Bytes vmhd_p = Atom::full(0, 0x000001);
    zeros(vmhd_p, 8);
    TRY(vmhd, Atom::kind(vmhd_p, "vmhd"));

    // The JPEG sample description: 6 reserved bytes and data reference 1, 72 dpi in both
    // directions as 16.16 fixed point (0x00480000), one frame per sample, then the compressor
    // name, 24-bit depth and -1 for no color table.
    Bytes jpeg_p;
    zeros(jpeg_p, 6);
    be16(jpeg_p, 1);
    be16(jpeg_p, 0);
    be16(jpeg_p, 0);
    be32(jpeg_p, 0);
    be32(jpeg_p, 0);
    be32(jpeg_p, 0x00000200);
    be16(jpeg_p, width_);
    be16(jpeg_p, height_);
    be32(jpeg_p, 0x00480000);
    be32(jpeg_p, 0x00480000);
    be32(jpeg_p, 0);
    be16(jpeg_p, 1);
    const std::string compressor = "Photo - JPEG";
    jpeg_p.push_back(static_cast<uint8_t>(compressor.size()));
    jpeg_p.insert(jpeg_p.end(), compressor.begin(), compressor.end());
    // The name field is 32 bytes with its length byte. "Photo - JPEG" has 12 characters, so 19
    // zero bytes follow.
    zeros(jpeg_p, 31 - compressor.size());
    be16(jpeg_p, 24);
    be16(jpeg_p, 0xFFFF);
    TRY(jpeg, Atom::kind(jpeg_p, "jpeg"));
    Bytes stsd_p = Atom::full(0, 0);
    be32(stsd_p, 1);
    append(stsd_p, jpeg);
    TRY(stsd, Atom::kind(stsd_p, "stsd"));

    Bytes stts_p = Atom::full(0, 0);
    be32(stts_p, 1);
    be32(stts_p, frames);
    be32(stts_p, denominator_);
    TRY(stts, Atom::kind(stts_p, "stts"));

    // Every frame is its own chunk. A movie without frames has no chunk for the entry to
    // name, and players refuse an entry that names a missing chunk.
    Bytes stsc_p = Atom::full(0, 0);
    if (video_.empty())
        be32(stsc_p, 0);
    else
        for (uint32_t v : {1u, 1u, 1u, 1u}) be32(stsc_p, v);
    TRY(stsc, Atom::kind(stsc_p, "stsc"));

    Bytes stsz_p = Atom::full(0, 0);
    stsz_p.reserve(12 + video_.size() * 4);
    // A sample size of 0 means that each frame's own size is listed after the count.
    be32(stsz_p, 0);
    be32(stsz_p, frames);
    for (const auto& v : video_) be32(stsz_p, v.size);
    TRY(stsz, Atom::kind(stsz_p, "stsz"));

    std::vector<uint64_t> offsets;
    offsets.reserve(video_.size());
    for (const auto& v : video_) offsets.push_back(v.offset);
    TRY(chunks, co64(offsets));

    TRY(stbl, wrap("stbl", {&stsd, &stts, &stsc, &stsz, &chunks}));
    TRY(info, minf(vmhd, stbl));
    TRY(mdia, wrap("mdia", {&media_header, &handler, &info}));
    return wrap("trak", {&header, &mdia});
}

// The timescale is the derived sound rate, so each sample lasts one unit and a single stts entry
// covers them all. Every sample is 4 bytes, so stsz gives that fixed size and lists no sizes.
Result<Bytes> MovWriter::sound_track(uint32_t time_scale, uint32_t track_duration) const {
    TRY(samples, table_count(sound_total_));
    TRY(header, tkhd(2, track_duration, 0x0100, false, 0, 0));
    TRY(media_header, mdhd(time_scale, sound_total_));
    TRY(handler, hdlr("mhlr", "soun", "SoundHandler"));

    Bytes smhd_p = Atom::full(0, 0);
    zeros(smhd_p, 4);
    TRY(smhd, Atom::kind(smhd_p, "smhd"));

    Bytes sowt_p;
    zeros(sowt_p, 6);
    be16(sowt_p, 1);
    be16(sowt_p, 0);
    be16(sowt_p, 0);
    be32(sowt_p, 0);
    // Two channels of 16 bits, then two zero 16-bit fields, then the rate in the upper 16 bits of
    // a 32-bit field.
    be16(sowt_p, 2);
    be16(sowt_p, 16);
    be16(sowt_p, 0);
    be16(sowt_p, 0);
    be32(sowt_p, time_scale << 16);
    TRY(sowt, Atom::kind(sowt_p, "sowt"));
    Bytes stsd_p = Atom::full(0, 0);
    be32(stsd_p, 1);
    append(stsd_p, sowt);
    TRY(stsd, Atom::kind(stsd_p, "stsd"));

    Bytes stts_p = Atom::full(0, 0);
    be32(stts_p, 1);
    be32(stts_p, samples);
    be32(stts_p, 1);
    TRY(stts, Atom::kind(stts_p, "stts"));

    Bytes runs;
    uint64_t run_count = 0;
    // A new stsc entry starts only when a chunk's sample count differs from the one before. For
    // example, chunks of 800, 800, 801 and 800 samples give the entries (1, 800), (3, 801) and (4,
    // 800).
    for (size_t i = 0; i < sound_.size(); ++i) {
        if (i > 0 && sound_[i].frames == sound_[i - 1].frames) continue;
        TRY(first, table_count(static_cast<uint64_t>(i) + 1));
        be32(runs, first);
        be32(runs, sound_[i].frames);
        be32(runs, 1);
        ++run_count;
    }
    TRY(run_total, table_count(run_count));
    Bytes stsc_p = Atom::full(0, 0);
    be32(stsc_p, run_total);
    append(stsc_p, runs);
    TRY(stsc, Atom::kind(stsc_p, "stsc"));

    Bytes stsz_p = Atom::full(0, 0);
    be32(stsz_p, 4);
    be32(stsz_p, samples);
    TRY(stsz, Atom::kind(stsz_p, "stsz"));

    std::vector<uint64_t> offsets;
    offsets.reserve(sound_.size());
    for (const auto& c : sound_) offsets.push_back(c.offset);
    TRY(chunks, co64(offsets));

    TRY(stbl, wrap("stbl", {&stsd, &stts, &stsc, &stsz, &chunks}));
    TRY(info, minf(smhd, stbl));
    TRY(mdia, wrap("mdia", {&media_header, &handler, &info}));
    return wrap("trak", {&header, &mdia});
}

Result<Bytes> MovWriter::moov() const {
    u128 length = static_cast<u128>(video_.size()) * denominator_;
    // Durations are in milliseconds and rounded up. For example, 90 frames at 60/1 give 90 × 1000
    // / 60 = 1500 ms. The max with 1 keeps a zero numerator from dividing by zero.
    uint32_t video_ms = ceil_div32(length * 1000, std::max<uint32_t>(numerator_, 1));
    bool has_sound = !sound_.empty();
    uint32_t rate = sound_rate();
    // For example, 48000 samples at a rate of 48000 give 1000 ms. Without sound the sound duration
    // is 0.
    uint32_t sound_ms = has_sound ? ceil_div32(static_cast<u128>(sound_total_) * 1000, rate) : 0;

    Bytes mvhd_p = Atom::full(0, 0);
    be32(mvhd_p, 0);
    be32(mvhd_p, 0);
    be32(mvhd_p, 1000);
    // The movie timescale is 1000, and the movie lasts as long as the longer of the two tracks.
    be32(mvhd_p, std::max(video_ms, sound_ms));
    be32(mvhd_p, 0x00010000);
    be16(mvhd_p, 0x0100);
    zeros(mvhd_p, 10);
    Atom::matrix(mvhd_p);
    zeros(mvhd_p, 24);
    // The next free track ID, one past the last track written.
    be32(mvhd_p, has_sound ? 3 : 2);
    TRY(mvhd, Atom::kind(mvhd_p, "mvhd"));

    TRY(video, video_track(static_cast<uint64_t>(length), video_ms));
    if (!has_sound) return wrap("moov", {&mvhd, &video});
    TRY(sound, sound_track(rate, sound_ms));
    return wrap("moov", {&mvhd, &video, &sound});
}

}  // namespace kivrel::mov
