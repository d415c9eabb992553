#pragma once

#include <memory>
#include <string>

#include "tessil/base/status.h"

namespace tessil {

/// A fresh private folder (mode 0700), removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  /// Creates PARENT/PREFIX.XXXXXX, PARENT being $TMPDIR when it is an absolute path and /tmp otherwise, with
  /// its symbolic links resolved. STATUS_UNSAFE_FOLDER when PARENT fails checkFolder(FolderUse::kChosen): it
  /// is another user's, or others may write to it and it is not sticky; `problem` (when not null) then says
  /// so.
  [[nodiscard]] static Status create(const std::string& prefix, std::unique_ptr<TemporaryFolder>* folder,
                                     std::string* problem = nullptr);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tessil
