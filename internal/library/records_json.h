// JSON forms of the library documents "manifest.json" and "meta.json":
// written indented with fields in declaration order, read leniently.
// Module-internal.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/library/library.h"

namespace cw::library {

Result<std::string> encodeManifest(const Manifest& mf);
Result<std::string> encodeItem(const Item& it);
// Decode into *out, leaving fields that the document does not set as they are.
Status decodeManifest(std::string_view text, Manifest* out);
Status decodeItem(std::string_view text, Item* out);

}  // namespace cw::library
