// Small whole files a program keeps for itself (the client's remembered settings): read with a
// bound, and replaced in one step so a crash or a full disk never leaves half a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "shell/result.h"

namespace vesk::os {

// The file's bytes; nullopt when it does not exist; a failure when it cannot be read, is not a
// regular file, or is larger than `limit`.
Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit);

// Writes `content` to a new file beside `path` (readable and writable by this user alone), makes
// it durable, and renames it over `path`. Nothing of an earlier file is lost when it fails.
Status replaceFileContent(const std::string& path, const std::string& content);

// A name beside `path` that no other writer picks: `path` + ".tmp-" + 12 random hex digits.
Result<std::string> tempPathBeside(const std::string& path);

}  // namespace vesk::os
