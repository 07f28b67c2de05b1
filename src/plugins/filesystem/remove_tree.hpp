#pragma once
// Removal of an entry with everything below it, without ever following a
// link: a link met anywhere, the entry itself included, is removed as a link
// and its target stays. Used where an operation removes a whole tree.

#include <cstddef>
#include <filesystem>
#include <string>

#include "error.hpp"

namespace relay::plugins::filesystem {

// The most directories a removal holds open at once, the removed one counted
// first: a deeper tree is not entered and its removal fails.
inline constexpr std::size_t kMaxRemoveDepth = 512;

// Removes the entry at `path`: a directory (not a link to one) with its whole
// content, anything else as a file. What was removed before a failure stays
// removed; the error is the operating system's. The folder holding it is
// opened by path; operations on a mount use `remove_tree_at`.
Status remove_tree(const std::filesystem::path& path);
// The same for the entry `name` of the open directory `dir`.
Status remove_tree_at(int dir, const std::string& name);

}  // namespace relay::plugins::filesystem
