// JSON forms of the library documents "manifest.json" and "meta.json":
// written indented with fields in declaration order, read leniently. The
// writers of the records also serve the management interface, which shows
// them in their stored form.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/library/library.h"

namespace cw::library {

// A stored time: RFC 3339 with fractions, "0001-01-01T00:00:00Z" for zero.
std::string TimeText(SysTime t);
void WriteFeatureJSON(json::Writer& w, const Feature& f);
void WriteSourceFormatJSON(json::Writer& w, const SourceFormat& o);
void WriteItemJSON(json::Writer& w, const Item& it);  // the "meta.json" form

// The item as its "meta.json" holds it: the fields of the document's
// list, without the bytes.
Item documentCopy(const Item& it);

Result<std::string> encodeManifest(const Manifest& mf);
Result<std::string> encodeItem(const Item& it);
// Decode into *out, leaving fields that the document does not set as they are.
Status decodeManifest(std::string_view text, Manifest* out);
Status decodeItem(std::string_view text, Item* out);

}  // namespace cw::library
