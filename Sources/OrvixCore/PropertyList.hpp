#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvix {

// Property lists read from places a user controls (an application's Info.plist, a saved DNS
// dictionary), checked before libplist sees them. libplist follows nesting by recursion, so a
// few hundred kilobytes of nested arrays overflow the stack of whoever parses them, and a
// binary list that refers to one container from many places expands into millions of nodes.
// No application's Info.plist and none of our own dictionaries comes near these limits.
namespace PropertyList {

// Values inside values: a dictionary of strings is two levels deep.
inline constexpr std::size_t maximumDepth = 32;
// Values in all, counting a binary list's shared values once for every place that uses them.
inline constexpr std::size_t maximumElements = 65536;

struct Deleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, Deleter>;

// Whether `bytes` are a binary property list ("bplist00"); anything else is read as XML.
bool isBinary(std::string_view bytes);

// Whether libplist may be given `bytes`: a binary property list when they start with
// "bplist00", XML otherwise, nested at most `maximumDepth` values deep, with at most
// `maximumElements` values and no string that holds a zero character (libplist's own string
// getters end the process on one). A binary list whose structure does not hold together, and
// XML this check cannot follow, are not readable either.
bool isReadable(std::string_view bytes);

// The property list in `bytes` (binary or XML); null when it is not readable or cannot be
// parsed.
Node parse(std::string_view bytes);

}  // namespace PropertyList

}  // namespace orvix
