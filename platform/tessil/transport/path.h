#pragma once

#include <string>

namespace tessil {

/// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string& path);

}  // namespace tessil
