#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessil {

/// A UTF-16 string: a sequence of 16-bit units, any value allowed (0 included).
class String16 {
 public:
  String16() = default;
  /// Decodes NUL-terminated UTF-8; every invalid, overlong, surrogate or truncated sequence becomes U+FFFD.
  /// A null pointer gives the empty string.
  explicit String16(const char* utf8);
  /// Decodes UTF-8 of the given length, with the same rules.
  static String16 fromUtf8(std::string_view utf8);
  /// Takes the units as they are.
  explicit String16(std::u16string_view units) : units_(units) {}

  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  char16_t operator[](size_t index) const { return units_[index]; }
  const char16_t* data() const { return units_.data(); }
  std::u16string_view view() const { return units_; }

  /// Encodes as UTF-8; an unpaired surrogate becomes U+FFFD.
  std::string toUtf8() const;

  friend bool operator==(const String16&, const String16&) = default;
  /// Orders by UTF-16 units, the first differing unit deciding.
  friend std::strong_ordering operator<=>(const String16& a, const String16& b) {
    return a.units_ <=> b.units_;
  }

 private:
  std::u16string units_;
};

}  // namespace tessil
