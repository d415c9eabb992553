#include "tessil/base/string16.h"

#include <cstdint>
#include <cstring>

namespace tessil {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
  }
}

// Decodes one sequence starting at text[index] and returns how many bytes it spans. A malformed sequence
// spans its lead byte and the continuation bytes that were valid so far (one U+FFFD for the lot), so that
// decoding resumes on the next possible lead byte and never steps past the end. The allowed range of the
// second byte depends on the lead; checking it there rejects overlong forms, surrogates and values past
// U+10FFFF.
size_t decodeOne(std::string_view text, size_t index, uint32_t* codePoint) {
  const unsigned char lead = static_cast<unsigned char>(text[index]);
  *codePoint = kReplacement;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 1;
  }
  for (size_t i = 1; i < length; ++i) {
    if (index + i >= text.size()) return i;
    const unsigned char byte = static_cast<unsigned char>(text[index + i]);
    const unsigned char low = i == 1 ? secondLow : 0x80;
    const unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (byte < low || byte > high) return i;
    value = (value << 6) | (byte & 0x3F);
  }
  *codePoint = value;
  return length;
}

}  // namespace

String16::String16(const char* utf8) {
  if (utf8 != nullptr) *this = fromUtf8(std::string_view(utf8, std::strlen(utf8)));
}

String16 String16::fromUtf8(std::string_view utf8) {
  String16 result;
  result.units_.reserve(utf8.size());
  for (size_t index = 0; index < utf8.size();) {
    uint32_t codePoint;
    index += decodeOne(utf8, index, &codePoint);
    appendCodePoint(result.units_, codePoint);
  }
  return result;
}

std::string String16::toUtf8() const {
  std::string out;
  out.reserve(units_.size());
  for (size_t i = 0; i < units_.size(); ++i) {
    uint32_t codePoint = units_[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
        units_[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units_[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = kReplacement;
    }
    if (codePoint < 0x80) {
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }
  return out;
}

}  // namespace tessil
