#pragma once
// Writes where named parts of a window lie to "<KIVREL_PROBE>/<window>.tsv" whenever they move.
// Off unless KIVREL_PROBE is set; then every probed window records its parts during layout.

#include <map>
#include <optional>
#include <string>

#include "uifw/element.hpp"
#include "uifw/geometry.hpp"

namespace kivrel::probe {

struct PartBounds {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PartBounds&) const = default;
};
using Parts = std::map<std::string, PartBounds>;

// The probe folder; read from the environment once per process.
const std::optional<std::string>& folder();

// The first element of a probed window's tree: clears the window's recorded parts.
std::optional<uifw::Canvas> begin();
// A child covering its parent's box including a border of `border` pixels, recorded by name.
std::optional<uifw::Canvas> bordered_part(std::string name, float border);
// The last element of a probed window's tree: writes "<name>.tsv" when the parts changed.
std::optional<uifw::Canvas> end(std::string window_name);

// The file's text: one "name\tx\ty\tw\th\n" line per part, in name order.
std::string format_parts(const Parts& parts);
// Shortest decimal that reads back to the same float, no exponent ("12", "12.5", "-1").
std::string format_number(float v);

namespace detail {
// Tests only: sets the folder as if read from the environment.
void set_folder(std::optional<std::string> folder);
}  // namespace detail

}  // namespace kivrel::probe
