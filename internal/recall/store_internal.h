// Module-internal parts of the candidate store, shared with its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/recall/store.h"

namespace cw::recall {

// NewStore with the step that creates a file without replacing another
// (AtomicCreate in the program) chosen by the caller, so tests can make a
// chosen write fail.
Result<std::shared_ptr<Store>> newStoreWith(std::string_view dir, int maxFiles, createFileFn create);

// The id checks every caller-given id passes first.
Status validateID(std::string_view id);
// "NNNNNN-YYYYMMDD-hhmmss" (six or more sequence digits).
bool isCandidateID(std::string_view id);

// Removes one file, never a directory; IsNotExist tells a missing file.
Status removeFile(const std::string& path);
// Flushes an open file to disk.
Status syncFile(int fd, const std::string& path);

double round2(double x);
double round4(double x);

}  // namespace cw::recall
