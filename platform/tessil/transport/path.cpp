/*
 * Takes the folder part of a path by cutting at its last slash, with fallbacks for bare names and
 * names in the root.
 */
#include "tessil/transport/path.h"

namespace tessil {

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tessil
