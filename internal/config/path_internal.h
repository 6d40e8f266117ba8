// Module-internal pieces of the path rule, open to the tests: the rule
// itself over a given executable path and working directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/path.h"

namespace cw::config {

// Whether dir is an existing directory that takes a ".cfgprobe-*" file.
bool isWritableDir(const std::string& dir);

// The working directory, or why it cannot be had.
Result<std::string> workingDir();

// ResolvePath, DescribePath, LoadDefault and ResolveRecallDir for an executable path ("" when unknown)
// and a working directory.
Result<PathInfo> resolvePathFrom(const std::string& exePath, const Result<std::string>& cwd);
Result<PathInfo> describePathFrom(const std::string& path, const std::string& exePath,
                                  const Result<std::string>& cwd);
LoadedConfig loadDefaultFrom(const std::string& exePath, const Result<std::string>& cwd);
Result<std::string> resolveRecallDirFrom(std::string_view dir, const std::string& exePath,
                                         const Result<std::string>& cwd);

// Lexical path helpers with '/' separators: redundant separators, "." and
// ".." resolved; no trailing separator (except the root); "" cleans to ".".
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view dir, std::string_view name);
std::string dirOf(std::string_view p);

}  // namespace cw::config
