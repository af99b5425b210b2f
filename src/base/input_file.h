// Reading a small file that the user names (the server file, .env): only a
// regular file, and never more of it than a bound, so a FIFO cannot hang
// start-up and a device cannot fill memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace tev {

// The bound on each such file.
inline constexpr size_t kMaxInputFileBytes = 1 << 20;

// Which step failed, for callers that word an open or read failure their own way.
struct InputFileFault {
  enum class Step { kNone, kOpen, kRead, kRefused };
  Step step = Step::kNone;
  int err = 0;  // errno of a failed open or read; 0 when refused
};

// The whole file. Errors (the cause only; the caller adds the path): the
// system's text of a failed open or read, "not a regular file", "larger than
// the limit of %s".
Result<std::string> ReadInputFile(const std::string& path, size_t maxBytes = kMaxInputFileBytes,
                                  InputFileFault* fault = nullptr);

}  // namespace tev
