/*
 * Turns PNG and JPEG bytes into RGBA images, and images into PNG bytes, through libpng and
 * libjpeg. DecodePicture picks decodePNG or decodeJPEG by signature; each sets up a record, passes
 * it to a function that calls setjmp (runPNG, runJPEG), and turns a false result into an error
 * text. The pixel limit is checked once the header is known and before the image is allocated.
 * EncodePNG uses the same PNG error callbacks and collects its output in a string.
 */
#include "internal/draw/codec.h"

// clang-format off
#include <cstdio>
#include <csetjmp>
#include <png.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "internal/base/format.h"

namespace cw::draw {
namespace {

bool isPNG(std::string_view d) { return d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool isJPEG(std::string_view d) { return d.size() >= 2 && uint8_t(d[0]) == 0xFF && uint8_t(d[1]) == 0xD8; }
// A WebP file: a RIFF container of form WEBP whose first chunk is VP8, VP8L or VP8X.
bool isWebP(std::string_view d) {
  // 15 is offset 8 plus the 7 bytes compared there. Bytes 4 to 7, the RIFF size, are not looked
  // at.
  return d.size() >= 15 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBPVP8", 7) == 0;
}

Error tooLarge(int64_t w, int64_t h, int64_t maxPixels) {
  return Error(Sprintf("图片尺寸过大：%d×%d（上限 %d 像素）", w, h, maxPixels));
}

// w × h > maxPixels, for sizes whose product does not fit 64 bits.
bool exceeds(uint64_t w, uint64_t h, int64_t maxPixels) {
  // Dividing avoids the overflow and gives the same answer: with a limit of 100 and w = 30, 100 /
  // 30 is 3, so h = 3 passes (90) and h = 4 is refused (120). A zero width passes here, and a
  // negative limit counts as 0.
  return w != 0 && h > uint64_t(std::max<int64_t>(maxPixels, 0)) / w;
}

// Both decoders report errors by a longjmp out of the library. Locals of
// the function that called setjmp and were changed since are indeterminate
// after the jump, so everything read after it (and everything to free)
// lives in a record of the caller; the function with setjmp holds nothing
// else that outlives the jump.

// ------------------------------------------------------------------ PNG

struct pngState {
  // A view of the caller's bytes, which must live until decoding ends; pos stays at or below its
  // size.
  std::string_view data;
  size_t pos = 0;
  std::string error;
  // Set for encoding only; null while decoding.
  std::string* out = nullptr;
};

// libpng requires that this callback does not return. The message is copied into the record first,
// because the jump abandons libpng's stack frames.
void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<pngState*>(png_get_error_ptr(png));
  st->error = msg ? msg : "error";
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep buf, png_size_t n) {
  auto* st = static_cast<pngState*>(png_get_io_ptr(png));
  // The subtraction cannot wrap, since pos grows only by amounts that passed this test.
  if (st->data.size() - st->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(buf, st->data.data() + st->pos, n);
  st->pos += n;
}

void pngWrite(png_structp png, png_bytep buf, png_size_t n) {
  auto* st = static_cast<pngState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(buf), n);
}
// There is nothing to flush in a string, but a null callback would select libpng's default, which
// treats the io pointer as a FILE.
void pngFlush(png_structp) {}

// Owns all that one PNG decode allocates, so the destructor frees it on success and after an error
// jump alike. libpng holds the address of st, so the record must stay where it is.
struct pngDecode {
  pngState st;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Image image;
  std::vector<png_bytep> rows;
  bool big = false;
  uint32_t w = 0, h = 0;

  ~pngDecode() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Decodes into d.image; false after libpng's error jump.
bool runPNG(pngDecode& d, int64_t maxPixels) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_structp png = d.png;
  png_infop info = d.info;
  png_set_read_fn(png, &d.st, pngRead);
  // At most 16,777,216 pixels a side, so the casts to int below keep their values.
  png_set_user_limits(png, 1u << 24, 1u << 24);
  png_read_info(png, info);
  d.w = png_get_image_width(png, info);
  d.h = png_get_image_height(png, info);
  // Repeats the check of decodePNG, which is skipped when IHDR is not found at its usual offset.
  // The flag is set before png_error, which does not come back.
  if (exceeds(d.w, d.h, maxPixels)) {
    d.big = true;
    png_error(png, "too large");
  }
  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // These steps bring every colour type to 8-bit RGBA. A 1-bit gray pixel of 1 becomes 255, then
  // 255, 255, 255, and gets the filler 255 as alpha; the filler is added only when neither the
  // colour type nor a tRNS chunk supplies alpha.
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // libpng writes a full row through each pointer, so a row longer than the image's w x 4 bytes
  // would run past the buffer.
  if (png_get_rowbytes(png, info) != size_t(d.w) * 4) png_error(png, "unexpected row layout");
  d.image = Image(int(d.w), int(d.h));
  d.rows.resize(d.h);
  for (png_uint_32 y = 0; y < d.h; y++) d.rows[y] = d.image.at(0, int(y));
  png_read_image(png, d.rows.data());
  return true;
}

Result<Image> decodePNG(std::string_view data, int64_t maxPixels) {
  // IHDR is the first chunk: judge the size before libpng reads further.
  if (data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    // Reads a big-endian number. The uint8_t casts keep bytes from 0x80 up from being
    // sign-extended where char is signed.
    auto be32 = [&](size_t o) {
      return uint32_t(uint8_t(data[o])) << 24 | uint32_t(uint8_t(data[o + 1])) << 16 |
             uint32_t(uint8_t(data[o + 2])) << 8 | uint32_t(uint8_t(data[o + 3]));
    };
    if (exceeds(be32(16), be32(20), maxPixels)) return Fail(tooLarge(be32(16), be32(20), maxPixels));
  }
  pngDecode d;
  d.st.data = data;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d.st, pngError, pngWarning);
  if (!d.png) return Fail("png: out of memory");
  d.info = png_create_info_struct(d.png);
  if (!d.info) return Fail("png: out of memory");
  if (!runPNG(d, maxPixels)) {
    if (d.big) return Fail(tooLarge(d.w, d.h, maxPixels));
    return Fail("png: " + d.st.error);
  }
  // A member is not moved implicitly on return, so without std::move the pixels would be copied.
  return std::move(d.image);
}

// ------------------------------------------------------------------ JPEG

struct jpegErr {
  // Must stay the first member: jpegErrorExit casts the library's pointer to mgr back to the whole
  // jpegErr.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<jpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->msg);
  longjmp(e->jump, 1);
}
// Drops the messages that libjpeg would by default print to stderr.
void jpegOutput(j_common_ptr) {}

struct jpegDecode {
  jpeg_decompress_struct cinfo{};
  jpegErr err{};
  Image image;
  std::vector<uint8_t> row;
  bool big = false;

  // Safe on a struct the library never set up: it frees only what it made.
  ~jpegDecode() { jpeg_destroy_decompress(&cinfo); }
};

// Decodes into d.image (nothing when d.big); false after libjpeg's error jump.
bool runJPEG(jpegDecode& d, std::string_view data, int64_t maxPixels) {
  // Comes before jpeg_create_decompress because that call can already report an error through the
  // jump.
  if (setjmp(d.err.jump)) return false;
  jpeg_decompress_struct& cinfo = d.cinfo;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (exceeds(cinfo.image_width, cinfo.image_height, maxPixels)) {
    d.big = true;
    return true;
  }
  // libjpeg does not convert CMYK to RGB, so such pictures are read as CMYK (YCCK is converted to
  // it) and mixed below. The others are written as RGBA straight into the image.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  d.image = Image(int(cinfo.output_width), int(cinfo.output_height));
  d.row.resize(size_t(cinfo.output_width) * 4);
  bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before the read, which advances output_scanline.
    int y = int(cinfo.output_scanline);
    JSAMPROW rp = cmyk ? d.row.data() : d.image.at(0, y);
    jpeg_read_scanlines(&cinfo, &rp, 1);
    if (!cmyk) continue;
    for (int x = 0; x < d.image.width; x++) {
      const uint8_t* s = &d.row[size_t(x) * 4];
      uint8_t* p = d.image.at(x, y);
      for (int c = 0; c < 3; c++) {
        // With an Adobe marker the samples count as inverted, 255 meaning no ink. Then s = 200 and
        // K = 128 give 200 x 128 / 255 = 100; the plain form of the same colour, 55 and 127, also
        // gives 100.
        int v = inverted ? s[c] * s[3] / 255 : (255 - s[c]) * (255 - s[3]) / 255;
        p[c] = uint8_t(v);
      }
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

Result<Image> decodeJPEG(std::string_view data, int64_t maxPixels) {
  jpegDecode d;
  // The error manager has to be in place before runJPEG, since creating the decompressor may
  // already use it.
  d.cinfo.err = jpeg_std_error(&d.err.mgr);
  d.err.mgr.error_exit = jpegErrorExit;
  d.err.mgr.output_message = jpegOutput;
  if (!runJPEG(d, data, maxPixels)) return Fail(Sprintf("jpeg: %s", d.err.msg));
  if (d.big) return Fail(tooLarge(d.cinfo.image_width, d.cinfo.image_height, maxPixels));
  return std::move(d.image);
}

}  // namespace

// A WebP picture comes back as a success with an empty image, so callers must look at format
// before using the pixels.
Result<DecodedPicture> DecodePicture(std::string_view data, int64_t maxPixels) {
  DecodedPicture p;
  if (isPNG(data)) {
    auto r = decodePNG(data, maxPixels);
    if (!r) return Fail(r.error());
    p.image = std::move(*r);
    p.format = "png";
  } else if (isJPEG(data)) {
    auto r = decodeJPEG(data, maxPixels);
    if (!r) return Fail(r.error());
    p.image = std::move(*r);
    p.format = "jpeg";
  } else if (isWebP(data)) {
    p.format = "webp";  // recognised only to be refused
  } else {
    return Fail("image: unknown format");
  }
  return p;
}

Result<std::string> EncodePNG(const Image& r) {
  std::string out;
  pngState st;
  st.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) return Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Fail("png: out of memory");
  }
  // Made before setjmp, as png and info are, and not resized after it, so all three are intact
  // after a jump and the vector is freed on either return.
  std::vector<png_bytep> rows(size_t(r.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("png: " + st.error);
  }
  png_set_write_fn(png, &st, pngWrite, pngFlush);
  // libpng refuses a width or height of 0, which then comes back as a "png: " error.
  png_set_IHDR(png, info, png_uint_32(r.width), png_uint_32(r.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The cast only satisfies libpng's signature; writing reads the rows and does not change them.
  for (int y = 0; y < r.height; y++) rows[size_t(y)] = const_cast<png_bytep>(r.at(0, y));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace cw::draw
