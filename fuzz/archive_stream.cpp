// The tar stream the outside unpacker writes of an archive, read in pieces of every size: every
// taken entry gets exactly its size of data, and the reading stops where the stream goes wrong.
#include "archive/archive.hpp"
#include "fuzz.hpp"

namespace {

using kivrel::archive::TarStream;

struct Checked : TarStream::Events {
    using Next = TarStream::Next;
    uint64_t size = 0, got = 0;
    bool open = false;
    Next entry(const TarStream::Entry& e) override {
        if (open) __builtin_trap();
        if (!e.regular()) return Next::Skip;
        open = true;
        size = e.size;
        got = 0;
        return Next::Take;
    }
    bool data(std::span<const uint8_t> piece) override {
        if (!open || piece.empty()) __builtin_trap();
        got += piece.size();
        if (got > size) __builtin_trap();
        return true;
    }
    bool taken() override {
        if (!open || got != size) __builtin_trap();
        open = false;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces (1 to 256 bytes, or the whole rest when 0).
    const size_t piece = data[0] == 0 ? size : data[0];
    Checked events;
    TarStream stream(events);
    uint64_t read = 0;
    for (size_t at = 1; at < size; at += piece) {
        if (!stream.feed(fuzz::bytes(data + at, std::min(piece, size - at)))) break;
        if (stream.data_read() < read) __builtin_trap();
        read = stream.data_read();
    }
    return 0;
}
