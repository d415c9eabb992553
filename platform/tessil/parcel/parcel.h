#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/base/text_output.h"

namespace tessil {

class IQuarn;

/// The platform's IPC buffer: values written one after another, each starting at a multiple of 4 bytes,
/// integers little-endian. Reads advance a cursor and never pass the end of the data.
class Parcel {
 public:
  Parcel() = default;
  /// A parcel holding a copy of the given bytes, the cursor at the start.
  Parcel(const uint8_t* bytes, size_t size) : bytes_(bytes, bytes + size) {}

  const uint8_t* data() const { return bytes_.data(); }
  size_t dataSize() const { return bytes_.size(); }
  /// The read cursor, in bytes from the start.
  size_t dataPosition() const { return position_; }
  /// Moves the read cursor; a position past the end reads as the end.
  void setDataPosition(size_t position) const { position_ = position; }
  size_t dataAvailable() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }
  /// Replaces the contents with a copy of the given bytes and puts the cursor at the start.
  void setData(const uint8_t* bytes, size_t size);
  /// Takes over the given bytes and puts the cursor at the start.
  void setData(std::vector<uint8_t>&& bytes);
  /// Makes the parcel empty.
  void clear();

  Status writeInt32(int32_t value);
  Status writeUint32(uint32_t value);
  /// A count of units, the units, one 0 unit, then zero bytes up to the next multiple of 4.
  Status writeString16(const String16& text);
  Status writeString16(const char16_t* units, size_t count);
  /// The count -1 and nothing else: a string that is absent.
  Status writeNullString16();
  /// Starts a request: the interface descriptor, written as a string.
  Status writeInterfaceToken(const String16& descriptor);
  /// Writes a reference to a remote object. Only the null reference can be written (the bytes "null" and
  /// a 0); objects do not travel in parcels, so a non-null one gives STATUS_INVALID_OPERATION.
  Status writeStrongQuarn(const sp<IQuarn>& object);
  /// Writes the null object reference: the bytes "null" and an int32 0.
  Status writeNullStrongQuarn();
  /// Appends raw bytes, padded with zero bytes to a multiple of 4.
  Status writePadded(const void* bytes, size_t size);

  [[nodiscard]] Status readInt32(int32_t* value) const;
  [[nodiscard]] Status readUint32(uint32_t* value) const;
  /// The next int32, or 0 when fewer than 4 bytes remain.
  int32_t readInt32() const;
  /// The next string; empty when it is absent, short, truncated or malformed.
  String16 readString16() const;
  /// The next string: STATUS_OK with the string, or with nullopt for the absent string (count -1);
  /// STATUS_NOT_ENOUGH_DATA or STATUS_BAD_VALUE, cursor unmoved, when it is short or malformed.
  [[nodiscard]] Status readNullableString16(std::optional<String16>* text) const;
  /// Like readNullableString16, but an absent string is STATUS_BAD_VALUE.
  [[nodiscard]] Status readString16(String16* text) const;
  /// Reads an interface token and tells whether it is `descriptor`.
  [[nodiscard]] bool enforceInterface(const String16& descriptor) const;
  /// Reads a null object reference as written by writeStrongQuarn; STATUS_BAD_VALUE for anything else.
  [[nodiscard]] Status readNullStrongQuarn() const;

  /// Writes "Parcel(N bytes)" and, when N > 0, each row of 16 bytes on a line of its own, indented by two
  /// blanks: an 8-digit hex offset, two blanks, the bytes in two groups of eight, then the printable
  /// characters between '|'. No line end follows the last row. No flag is defined: every value of `flags`
  /// prints the same, and callers pass 0; the parameter stays so that their calls keep compiling.
  void print(TextOutput& stream, unsigned flags = 0) const;

 private:
  // Room for `size` more bytes at the end, rounded up to a multiple of 4 and zero-filled; null when the
  // parcel would outgrow what a size_t or memory holds.
  uint8_t* grow(size_t size);
  // The next `size` bytes, advancing the cursor by `size` rounded up to 4; null (cursor unmoved) when fewer
  // remain.
  const uint8_t* consume(size_t size) const;

  std::vector<uint8_t> bytes_;
  mutable size_t position_ = 0;
};

/// Prints the parcel with print(stream, 0).
TextOutput& operator<<(TextOutput& stream, const Parcel& parcel);

}  // namespace tessil
