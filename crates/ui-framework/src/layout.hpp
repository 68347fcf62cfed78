#pragma once
#include "uifw/element.hpp"

namespace uifw::detail {
// Lays out the tree: sets each element's size (bounds.size), its origin relative to the parent (rel)
// and content_size of scroll containers.
void layout_tree(Element& root, Size viewport, Window& w);
// Lays out a detached subtree (list items) at a known width and/or height; its origin is (0, 0).
Size layout_subtree(Element& root, std::optional<float> width, std::optional<float> height, Window& w);
// Expands views and animations in a freshly built subtree and fills ids, inherited text and parent links.
void prepare_subtree(AnyElement& slot, Element* parent, const std::string& prefix, const ResolvedText& inherited,
                     Window& w, App& app);
}  // namespace uifw::detail
