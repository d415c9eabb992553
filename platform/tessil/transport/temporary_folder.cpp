#include "tessil/transport/temporary_folder.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessil/base/system_call.h"
#include "tessil/transport/trust.h"

namespace tessil {

Status TemporaryFolder::create(const std::string& prefix, std::unique_ptr<TemporaryFolder>* folder,
                               std::string* problem) {
  const char* configured = getenv("TMPDIR");
  const char* parent = configured != nullptr && configured[0] == '/' ? configured : "/tmp";
  // Resolved once, so that the folder's path leads through no link that someone could point elsewhere later.
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(parent, nullptr), &free);
  if (resolved == nullptr) return statusFromErrno(errno);
  std::string pattern = resolved.get();
  const Status status = checkFolder(pattern, FolderUse::kChosen, problem);
  if (status != STATUS_OK) return status;
  pattern += "/" + prefix + ".XXXXXX";
  // mkdtemp gives the folder mode 0700; a umask can only narrow it.
  if (mkdtemp(pattern.data()) == nullptr) return statusFromErrno(errno);
  folder->reset(new TemporaryFolder(std::move(pattern)));
  return STATUS_OK;
}

TemporaryFolder::~TemporaryFolder() {
  // Depth first and without following links: only what lies inside the folder is removed. A destructor has
  // no one to report a failure to: what could not be removed stays.
  (void)nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace tessil
