// Module-internal access to a store, open to the tests.
#pragma once

#include "internal/base/files.h"
#include "internal/library/library.h"

namespace cw::library {

struct StoreAccess {
  // Store::Save with the file calls to use (tests make one step fail).
  static Status Save(Store& st, FileCalls& calls);
};

}  // namespace cw::library
