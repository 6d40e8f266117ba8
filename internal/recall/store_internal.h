// Module-internal parts of the candidate store, shared with its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "internal/recall/store.h"

namespace cw::recall {

// NewStore with the file calls of the atomic writes chosen by the caller
// (which must outlive the store), so tests can make one step fail.
Result<std::shared_ptr<Store>> newStoreWith(std::string_view dir, int maxFiles, FileCalls& calls);

// The id checks every caller-given id passes first.
Status validateID(std::string_view id);
// "NNNNNN-YYYYMMDD-hhmmss" (six or more sequence digits).
bool isCandidateID(std::string_view id);

// Removes one file, never a directory; IsNotExist tells a missing file.
Status removeFile(const std::string& path);

double round2(double x);
double round4(double x);

}  // namespace cw::recall
