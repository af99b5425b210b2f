/*
 * Opens a path, checks type and size on the open descriptor, so the file checked is the file read,
 * then reads until end of file or one byte past the bound. Each outcome sets the fault record as
 * well as the result.
 */
#include "base/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/process.h"

namespace tev {
namespace {

// Uses the largest unit that divides evenly: 1048576 gives "1 MiB", 1536 gives "1536 bytes".
std::string sizeText(size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadInputFile(const std::string& path, size_t maxBytes, InputFileFault* fault) {
  InputFileFault ignored;
  InputFileFault& f = fault ? *fault : ignored;
  auto failed = [&](InputFileFault::Step step, int err) {
    f = InputFileFault{step, err};
    return Error(std::strerror(err));
  };
  auto refused = [&](std::string why) {
    f = InputFileFault{InputFileFault::Step::kRefused, 0};
    return Error(std::move(why));
  };
  const Error tooLarge("larger than the limit of " + sizeText(maxBytes));

  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failed(InputFileFault::Step::kOpen, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(InputFileFault::Step::kRead, errno);
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return refused(tooLarge.message());

  // The file may grow after fstat: one byte past the bound tells.
  std::string data(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1, '\0');
  size_t got = 0;
  while (got <= maxBytes) {
    // Full with no end seen yet, as when st_size was too low: from 0 the buffer goes 1, 2, 4, up
    // to maxBytes + 1. It must grow here, since a read of zero bytes returns 0 and would pass for
    // the end.
    if (got == data.size()) data.resize(std::min(maxBytes + 1, data.size() * 2));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(InputFileFault::Step::kRead, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return refused(tooLarge.message());
  data.resize(got);
  // Clears what an earlier call may have left in the caller's record.
  f = InputFileFault{};
  return data;
}

}  // namespace tev
