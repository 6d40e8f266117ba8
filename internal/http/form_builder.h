// Builds a Form from the parts the multipart parser delivers in pieces, with
// the limits of a BodyRule. Module-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/http/multipart.h"
#include "internal/http/request.h"
#include "internal/http/server.h"

namespace cw::http {

class FormBuilder : public MultipartParser::Sink {
 public:
  explicit FormBuilder(const BodyRule& rule);

  // The parts of the body as the parser finds them; false once the form
  // has failed. A part without a file name is a text value.
  bool Part(std::string_view name, std::string_view fileName, std::string_view contentType) override;
  bool Data(std::string_view bytes) override;
  // The first failure wins.
  void Fail(Error e);
  bool Failed() const { return form_->err_.has_value(); }
  // File bytes the form holds now, in memory and in temporary files.
  int64_t Held() const { return held_; }
  // Bytes of file parts dropped over their field's limit, whether they had
  // been held before the drop or arrived after it.
  int64_t Dropped() const { return dropped_; }
  std::unique_ptr<Form> Finish() { return std::move(form_); }

 private:
  bool spill(FormFile& f);
  // A part over its field's limit: what it holds goes at once and the rest
  // of it is dropped as it arrives, so a file too large costs no more than
  // its limit whatever its size.
  void drop(FormFile& f);
  const BodyRule& rule_;
  std::unique_ptr<Form> form_ = std::make_unique<Form>();
  enum class Current { None, Value, File } current_ = Current::None;
  int64_t cap_ = -1;        // bytes the current file part may keep (-1: any)
  int64_t memUsed_ = 0;     // file bytes held in memory
  int64_t held_ = 0;        // file bytes held in memory or on disk
  int64_t dropped_ = 0;     // file bytes dropped over their field's limit
  int64_t valueBytes_ = 0;  // text value bytes
  int parts_ = 0;
};

}  // namespace cw::http
