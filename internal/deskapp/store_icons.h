// The overlay's icon provider over the library store: each item's icon is
// decoded from its stored PNG at its first card and then served from a
// cache for the life of the provider, so a burst of hits decodes nothing
// after the first display of each item. An icon replaced in the library
// later keeps its first picture here; an icon that does not decode is
// fetched and decoded again at every call (failures are not cached).
//
// Threading: Icon may be called from any thread; the lock covers only the
// cache lookup and store, never the decoding. Ownership: shares the store
// with whoever else holds it (the server, the overlay command).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/library/library.h"
#include "internal/overlay/window.h"

namespace cw::deskapp {

class storeIcons : public overlay::IconProvider {
 public:
  explicit storeIcons(std::shared_ptr<library::Store> store) : store_(std::move(store)) {}

  // The item's decoded icon; "条目不存在: <id>" (ErrItemNotFound) for an id
  // the library does not have, the decoder's error for bytes that do not
  // decode.
  Result<draw::ImagePtr> Icon(const std::string& itemID) override;

  // Successful decodes so far.
  int64_t Decoded() const { return decoded_.load(); }

 private:
  std::shared_ptr<library::Store> store_;
  std::mutex mu_;  // cache_
  std::map<std::string, draw::ImagePtr> cache_;
  std::atomic<int64_t> decoded_{0};
};

}  // namespace cw::deskapp
