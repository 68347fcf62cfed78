#pragma once
// Two DS consoles over local wireless.

#include <memory>
#include <span>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"

namespace emu_nds::link {

class Linked : public emu_core::core::Core {
public:
    // Refused while the wireless link between two consoles is not part of the DS core.
    static emu_core::Result<std::unique_ptr<Linked>, emu_core::LoadError> create(std::span<const emu_core::Media> media);
};

}  // namespace emu_nds::link
