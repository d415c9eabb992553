/*
 * Parses the descriptor number given after kReadyFdOption, and writes kReadyLine to that
 * descriptor once the program is ready.
 */
#include "tessil/process/readiness.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "tessil/transport/unique_fd.h"

namespace tessil {

Status parseReadyFd(const char* text, int* fd) {
  if (text == nullptr || text[0] == '\0') return STATUS_BAD_VALUE;
  long value = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return STATUS_BAD_VALUE;
    value = value * 10 + (*at - '0');
    // Checked after each digit, so the value never overflows. With the check below it keeps 3 to
    // 1,000,000: "42" gives 42, while "2" or "4x" is refused.
    if (value > 1'000'000) return STATUS_BAD_VALUE;
  }
  if (value < 3) return STATUS_BAD_VALUE;
  *fd = static_cast<int>(value);
  return STATUS_OK;
}

Status announceReadiness(int fd) {
  UniqueFd owned(fd);
  const size_t length = std::strlen(kReadyLine);
  ssize_t written;
  do {
    written = ::write(owned.get(), kReadyLine, length);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(length)) return STATUS_OK;
  return written < 0 ? -errno : STATUS_NOT_ENOUGH_DATA;
}

}  // namespace tessil

namespace tessil {

// Only argv[1] is looked at. With the option followed by "5", readyFd is 5 and next is 3; without
// the option they are -1 and 1.
Status readReadyFdOption(int argc, char* argv[], int* readyFd, int* next) {
  *readyFd = -1;
  *next = 1;
  if (argc < 2 || std::strcmp(argv[1], kReadyFdOption) != 0) return STATUS_OK;
  if (argc < 3 || parseReadyFd(argv[2], readyFd) != STATUS_OK) return STATUS_BAD_VALUE;
  *next = 3;
  return STATUS_OK;
}

}  // namespace tessil
