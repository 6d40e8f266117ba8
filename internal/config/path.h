// Where the settings file and the recall candidates live: beside the
// executable when its directory can be written, else under the working
// directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace cw::config {

// Where config.json lives and why.
struct PathInfo {
  std::string Path;      // full path of config.json
  std::string Source;    // "exe" (beside the executable), "cwd" (working directory) or "flag" (named by a command)
  std::string ExeDir;    // the executable's directory; empty when unknown
  std::string Cwd;       // the working directory; empty when unknown
  bool Exists = false;   // the file can be examined
  bool Writable = false; // the file's directory took a probe file

  void WriteJSON(json::Writer& w) const;
  bool operator==(const PathInfo&) const = default;
};

Result<PathInfo> ResolvePath();
// The Path of ResolvePath.
Result<std::string> DefaultPath();
// The facts of the settings file in use at path: ResolvePath's when path
// is empty or names the default file; otherwise path itself, made absolute,
// with Source "flag" (the file was named on the command line), Exists for
// that file and Writable for its directory.
Result<PathInfo> DescribePath(const std::string& path);

// The settings loaded from ResolvePath's path, with that PathInfo. A file
// that cannot be loaded leaves Settings empty and says why in Err, and Info
// still tells which file it was; Info is empty only when no path could be
// found.
struct LoadedConfig {
  std::optional<Config> Settings;
  PathInfo Info;
  std::optional<Error> Err;
};
LoadedConfig LoadDefault();

// The absolute candidate directory for a recall.dir value: blank takes the
// default, an absolute path is cleaned, a relative one is joined to the
// executable's directory (when it can be written) or the working directory.
// The directory itself is not examined.
Result<std::string> ResolveRecallDir(std::string_view dir);

}  // namespace cw::config
