#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace tessil {

/// An 8-bit string, always NUL-terminated.
class String8 {
 public:
  String8() = default;
  explicit String8(std::string_view text) : bytes_(text) {}

  /// Appends a NUL-terminated string up to its NUL.
  void append(const char* text) { bytes_.append(text); }
  void append(std::string_view text) { bytes_.append(text); }

  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

  friend bool operator==(const String8&, const String8&) = default;

 private:
  std::string bytes_;
};

}  // namespace tessil
