// Item pictures: uploaded PNG or JPEG files become the one stored form, a
// 128 x 128 straight-alpha PNG; the placeholder icon for items without one;
// and the bounded whole-stream reader used for request bodies and uploads.
//
// Every function may run on any thread at once; results are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/draw/codec.h"

namespace cw::library {

inline constexpr int kIconSize = 128;
// Decoded pictures above this many pixels are refused before decoding.
using draw::kMaxPicturePixels;

// "不支持的图片格式": leads the message of a refused (WebP) picture.
const Error& ErrUnsupportedImage();

// Crops the centred square and scales it to 128 x 128 (Catmull-Rom).
Result<std::string> ScaleIcon(std::string_view data);
// ScaleIcon with its error wrapped as "<name>: <cause>".
Result<std::string> ScaleIconNamed(std::string_view data, std::string_view name);
// Fits the whole picture inside 128 x 128, margins transparent.
Result<std::string> ScaleIconFit(std::string_view data);
// The placeholder icon's PNG bytes; a new copy on every call.
std::string PlaceholderIcon();

// A source of bytes: fills up to n bytes, returns how many; 0 at the end.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Reads to the end; more than limit bytes gives "文件超过上限 %d 字节".
// Never holds more than limit + 1 bytes.
Result<std::string> ReadAllLimited(const ReadFn& read, int64_t limit);

}  // namespace cw::library
