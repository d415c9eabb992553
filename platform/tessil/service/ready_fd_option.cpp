/*
 * Parses the optional leading "--ready-fd N". readReadyFdOption writes its defaults first, so the
 * outputs are -1 and 1 when the option is absent.
 */
#include "tessil/service/ready_fd_option.h"

#include <cstring>

#include "tessil/base/decimal.h"

namespace tessil {

Status parseReadyFd(const char* text, int* fd) {
  uint64_t value = 0;
  // The bound makes 1000000 the largest accepted value; below 3 are the standard streams.
  if (!parseDecimal(text, 1'000'000, &value) || value < 3) return STATUS_BAD_VALUE;
  *fd = static_cast<int>(value);
  return STATUS_OK;
}

Status readReadyFdOption(int argc, char* argv[], int* readyFd, int* next) {
  *readyFd = -1;
  *next = 1;
  if (argc < 2 || std::strcmp(argv[1], kReadyFdOption) != 0) return STATUS_OK;
  if (argc < 3 || parseReadyFd(argv[2], readyFd) != STATUS_OK) return STATUS_BAD_VALUE;
  *next = 3;
  return STATUS_OK;
}

}  // namespace tessil
