#pragma once
// The memory bus a processor runs against, and the flags every access carries.

#include <concepts>
#include <cstdint>

namespace emu_arm {

namespace access {
inline constexpr uint8_t SEQUENTIAL = 1;  // follows the previous access at the next address
inline constexpr uint8_t CODE = 2;        // instruction fetch
inline constexpr uint8_t BYPASS = 4;      // DMA: skips fast paths and watchpoints
inline constexpr uint8_t LOCKED = 8;      // the store half of a swap
}  // namespace access

// A machine's memory map and timing. Every access charges its wait cycles to the owning
// processor's cycle counter; `idle` is one internal cycle. Halfword and word addresses of
// data accesses arrive unaligned: the bus aligns them down to their width.
template <class B>
concept Bus = requires(B& bus, uint32_t address, uint32_t value, uint8_t kind) {
    { bus.read_8(address, kind) } -> std::convertible_to<uint32_t>;
    { bus.read_16(address, kind) } -> std::convertible_to<uint32_t>;
    { bus.read_32(address, kind) } -> std::convertible_to<uint32_t>;
    bus.write_8(address, value, kind);
    bus.write_16(address, value, kind);
    bus.write_32(address, value, kind);
    bus.idle();
};

// A bus may also take note of data accesses that never reach it (served by a tightly
// coupled memory); the watching bus uses this to test them against watchpoints.
template <class B>
concept NotesData = requires(B& bus, uint32_t address, uint32_t size, uint32_t value, bool write) {
    bus.note_data(address, size, value, write);
};

// A bus may also hear of every coprocessor register write: it may begin a wait for interrupt or
// move a tightly coupled memory, which a run without per-instruction checks must stop for.
template <class B>
concept HearsCoprocessorWrites = requires(B& bus) { bus.coprocessor_written(); };

// A bus may also hand out the host bytes behind a 4 KiB page of plain memory, so that code
// fetches from it can skip the bus: `code_page` gives the page holding an address, or null bytes
// when reads there have effects or costs that depend on the access; `cycles` is what one fetch
// of either width costs there, added through `charge` (n cycles, as n calls of `idle` would).
// The bytes stay valid, and the page keeps its mapping and cost, for as long as the bus object
// lives; a processor that keeps pages across buses must forget them when it gets a new bus.
struct CodePage {
    const uint8_t* bytes = nullptr;
    uint32_t cycles = 0;
};

// A bus whose fetch time on a page depends on more than the page (the access's width, whether it
// is sequential, state of its own) times each fetch served from a page itself: `page_fetch_16` /
// `page_fetch_32` take the place of `charge`, get the fetch's address and access kind and where
// its bytes lie in the page, and do all that `read_16` / `read_32` would do there, reading the
// value from those bytes after timing the access (which may have run a transfer into them).
template <class B>
concept TimesPageFetches = requires(B& bus, uint32_t address, uint8_t kind, const uint8_t* at) {
    { bus.page_fetch_16(address, kind, at) } -> std::convertible_to<uint32_t>;
    { bus.page_fetch_32(address, kind, at) } -> std::convertible_to<uint32_t>;
};

template <class B>
concept ServesCodePages = requires(B& bus, uint32_t address) {
    { bus.code_page(address) } -> std::same_as<CodePage>;
} && (TimesPageFetches<B> || requires(B& bus, uint32_t cycles) { bus.charge(cycles); });

// A bus may also hand out the host bytes behind a 4 KiB page of plain memory for data accesses,
// so that loads and stores there can skip the bus: `data_page` gives the page holding an address,
// or null bytes when accesses there have effects or costs beyond the bytes. Every load or store
// of any width and kind there costs `cycles`, added through `charge`, and is told to `note_data`
// as an access to a tightly coupled memory is. The same lifetime rules as for code pages hold.
struct DataPage {
    uint8_t* bytes = nullptr;
    uint32_t cycles = 0;
};

template <class B>
concept ServesDataPages = NotesData<B> && requires(B& bus, uint32_t address, uint32_t cycles) {
    { bus.data_page(address) } -> std::same_as<DataPage>;
    bus.charge(cycles);
};

template <class B>
inline void note_data(B& bus, uint32_t address, uint32_t size, uint32_t value, bool write) {
    if constexpr (NotesData<B>) bus.note_data(address, size, value, write);
}

}  // namespace emu_arm
