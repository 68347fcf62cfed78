#pragma once
// The state payload codec (one for every core), and lists of an exact length.
#include <cstddef>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_state::payload {

using emu_core::payload::Append;
using emu_core::payload::Reader;

// A list that must hold exactly N elements: written as a list (count, then elements); a reader
// refuses any other count without reserving room for more than N elements.
template <class T, size_t N>
struct ExactList {
    std::vector<T> items = std::vector<T>(N);

    template <class F>  // element(Append&, const T&)
    void write(Append& out, F&& element) const {
        out.count(items.size());
        for (const auto& v : items) element(out, v);
    }
    template <class F>  // element(Reader&) -> T
    bool read(Reader& in, F&& element) {
        auto v = in.exact_list<T>(N, element);
        if (!in.ok()) return false;
        items = std::move(v);
        return true;
    }
};

}  // namespace emu_state::payload
