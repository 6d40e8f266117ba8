// A streaming parser of multipart/form-data bodies. It is fed the body in
// pieces of any size and reports each part's head and then its bytes as they
// come, so where a piece ends never changes what the parts hold (the
// library's own form parser announces a part twice when a piece ends right
// after its head). Module-internal; use one parser per body, on one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cw::http {

class MultipartParser {
 public:
  struct Sink {
    virtual ~Sink() = default;
    // A new part. fileName is empty when the part has none (a text value).
    // False stops the parse.
    virtual bool Part(std::string_view name, std::string_view fileName, std::string_view contentType) = 0;
    // The next bytes of the current part; false stops the parse.
    virtual bool Data(std::string_view bytes) = 0;
  };

  // The boundary parameter of a multipart Content-Type (quoted or not), or
  // an error when there is none or it is not 1 to 70 characters.
  static Result<std::string> BoundaryOf(std::string_view contentType);

  MultipartParser(std::string_view boundary, Sink& sink);

  // The next piece of the body. Fails on a malformed body or when the sink
  // stopped the parse; after a failure nothing more is reported.
  Status Feed(std::string_view piece);
  // The body is complete: fails unless the closing boundary was seen.
  Status Finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  Status fail(std::string text);
  Status run();
  bool parseHeaders(std::string_view block);

  std::string delim_;  // CR LF "--" boundary
  Sink& sink_;
  std::string buf_;  // bytes not yet handled
  State state_ = State::Preamble;
};

}  // namespace cw::http
