// Picture files a player adds to a Guide question, through every reader. The first byte's low
// seven bits pick the kind the file's name would give (that kind's decoder alone reads the
// bytes); with its top bit set the bytes are read by their signature, as downloaded pictures are.
#include "fuzz.hpp"
#include "picture_file/picture_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pf = kivrel::picture_file;
    if (size < 1) return 0;
    const auto bytes = fuzz::bytes(data + 1, size - 1);
    auto read = data[0] & 0x80 ? pf::decode_by_content(bytes) : pf::decode(bytes, pf::Kind((data[0] & 0x7F) % 14));
    if (read && (read->width == 0 || read->height == 0 || read->width > pf::MAX_SIDE || read->height > pf::MAX_SIDE ||
                 uint64_t(read->width) * read->height > pf::MAX_PIXELS ||
                 read->rgba.size() != size_t(read->width) * read->height * 4))
        __builtin_trap();
    return 0;
}
