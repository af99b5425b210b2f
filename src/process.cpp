#include "process.h"

#include <unistd.h>

namespace tev {
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
std::vector<std::string> CurrentEnvironment(const std::vector<std::string>&) { return {}; }
void IgnoreBrokenPipe() {}
}  // namespace tev
