// The Guide's answer stream as curl hands it over: cut into lines in blocks of the size the first
// byte gives (small caps, so that they are reached), each line read as a server-sent event.
#include "emu_core/utf8.hpp"
#include "emu_guide/chat.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace chat = emu_guide::chat;
    if (size < 1) return 0;
    const size_t block = 1 + data[0] % 97;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    chat::Reader reader;
    chat::LineBuffer lines(1024, 64 * 1024);
    int started = 0;
    auto emit = [&](chat::Event e) {
        switch (e.kind) {
            case chat::Event::Kind::Started: ++started; break;
            case chat::Event::Kind::Reasoning:
            case chat::Event::Kind::Text:
                if (e.text.empty() || !emu_core::utf8::valid(e.text)) __builtin_trap();
                break;
            case chat::Event::Kind::Citation: {
                size_t n = 0;
                for (unsigned char c : e.citation.excerpt) n += (c & 0xC0) != 0x80;
                if (n > 280) __builtin_trap();
                break;
            }
            default: break;
        }
    };
    auto line = [&](std::string_view l) {
        if (l.size() > 1024) __builtin_trap();
        reader.line(l, emit);
    };
    bool taken = true;
    for (size_t at = 0; taken && at < rest.size(); at += block) taken = lines.add(rest.substr(at, block), line);
    lines.finish(line);
    if (started > 1 || lines.held() > 1024) __builtin_trap();
    if (reader.error) (void)reader.error->message();
    return 0;
}
