#include "tessil/transport/temporary_folder.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessil/transport/socket.h"

namespace tessil {

Status TemporaryFolder::create(const std::string& prefix, std::unique_ptr<TemporaryFolder>* folder) {
  const char* parent = getenv("TMPDIR");
  std::string pattern = parent != nullptr && parent[0] == '/' ? parent : "/tmp";
  pattern += "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return statusFromErrno(errno);
  folder->reset(new TemporaryFolder(std::move(pattern)));
  return STATUS_OK;
}

TemporaryFolder::~TemporaryFolder() {
  // Depth first and without following links: only what lies inside the folder is removed.
  nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace tessil
