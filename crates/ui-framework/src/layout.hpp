#pragma once
#include "uifw/element.hpp"

namespace uifw::detail {
// Lays out the tree: sets each element's size (bounds.size), its origin relative to the parent (rel)
// and content_size of scroll containers.
void layout_tree(Element& root, Size viewport, Window& w);
}  // namespace uifw::detail
