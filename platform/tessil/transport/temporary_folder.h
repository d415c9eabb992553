#pragma once

#include <memory>
#include <string>

#include "tessil/base/status.h"

namespace tessil {

/// A fresh private folder (mode 0700), removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  /// Creates PARENT/PREFIX.XXXXXX, PARENT being $TMPDIR when it is an absolute path and /tmp otherwise.
  static Status create(const std::string& prefix, std::unique_ptr<TemporaryFolder>* folder);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tessil
