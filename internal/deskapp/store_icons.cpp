#include "internal/deskapp/store_icons.h"

#include "internal/base/format.h"
#include "internal/draw/icons.h"

namespace cw::deskapp {

Result<draw::ImagePtr> storeIcons::Icon(const std::string& itemID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(itemID); it != cache_.end()) return it->second;
  }
  auto item = store_ ? store_->Get(itemID) : std::nullopt;
  if (!item) return Fail(Errorf("%w: %s", library::ErrItemNotFound(), itemID));
  auto img = draw::DecodeIconPNG(item->IconPNG());
  if (!img) return Fail(img.error());
  decoded_.fetch_add(1);
  std::lock_guard lock(mu_);
  // A concurrent first call may have stored its own copy meanwhile; the
  // newest decode wins, both are the same picture.
  cache_[itemID] = *img;
  return *img;
}

}  // namespace cw::deskapp
