#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/base/text_output.h"
#include "tessil/base/unique_fd.h"

namespace tessil {

class IQuarn;

/// The most descriptors one parcel carries; a parcel that would carry more is too large to send.
constexpr size_t kMaxParcelDescriptors = 16;

/// Where an object lives: the manager's id of its process, and the object's handle in that process.
struct ObjectReference {
  uint64_t process = 0;
  uint32_t handle = 0;
};

/// Turns a reference read from a received parcel into an object; the IPC layer sets one on the parcels it
/// receives.
class ObjectResolver : public RefBase {
 public:
  [[nodiscard]] virtual Status resolve(const ObjectReference& reference, sp<IQuarn>* object) = 0;
};

/// An object written into a parcel: the offset of its entry in the parcel, and the object.
struct ObjectEntry {
  size_t offset;
  sp<IQuarn> object;
};

/// The platform's IPC buffer: values written one after another, each starting at a multiple of 4 bytes,
/// integers little-endian. Reads advance a cursor and never pass the end of the data. Besides its bytes, a
/// parcel owns the file descriptors written into it (closing those not taken when it is destroyed, cleared
/// or given new data) and records the objects written into it. Move-only: a copy could not duplicate its
/// descriptors without a way to fail.
class Parcel {
 public:
  Parcel();
  /// A parcel holding a copy of the given bytes, the cursor at the start.
  Parcel(const uint8_t* bytes, size_t size);
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  ~Parcel();

  const uint8_t* data() const { return bytes_.data(); }
  size_t dataSize() const { return bytes_.size(); }
  /// The read cursor, in bytes from the start.
  size_t dataPosition() const { return position_; }
  /// Moves the read cursor; a position past the end reads as the end.
  void setDataPosition(size_t position) const { position_ = position; }
  size_t dataAvailable() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }
  /// Replaces the contents with a copy of the given bytes and puts the cursor at the start; the descriptors,
  /// objects and resolver held are dropped.
  void setData(const uint8_t* bytes, size_t size);
  /// Takes over the given bytes and puts the cursor at the start; drops what the other setData drops.
  void setData(std::vector<uint8_t>&& bytes);
  /// Makes the parcel empty, closing its descriptors and dropping its objects and resolver.
  void clear();

  Status writeInt32(int32_t value);
  Status writeUint32(uint32_t value);
  /// 8 bytes: the low word first.
  Status writeInt64(int64_t value);
  Status writeUint64(uint64_t value);
  /// The int32 0 or 1.
  Status writeBool(bool value);
  /// The IEEE 754 binary64 bits, as a uint64.
  Status writeDouble(double value);
  /// An int32 count, the bytes, then zero bytes up to the next multiple of 4.
  Status writeByteArray(const uint8_t* bytes, size_t size);
  /// An int32 count of bytes, the bytes, one 0 byte, then zero bytes up to the next multiple of 4.
  /// STATUS_BAD_VALUE when the text is not well-formed UTF-8.
  Status writeUtf8String(std::string_view text);
  /// A count of units, the units, one 0 unit, then zero bytes up to the next multiple of 4.
  Status writeString16(const String16& text);
  Status writeString16(const char16_t* units, size_t count);
  /// The count -1 and nothing else: a string that is absent.
  Status writeNullString16();
  /// Starts a request: the interface descriptor, written as a string.
  Status writeInterfaceToken(const String16& descriptor);
  /// Writes a reference to an object: null as writeNullStrongQuarn does; any other as the 16-byte entry
  /// "objt", handle, process, with 0 for both, and records the object and the entry's offset (objects()) so
  /// that the IPC layer fills them in when it sends the parcel.
  Status writeStrongQuarn(const sp<IQuarn>& object);
  /// Writes the null object reference: the bytes "null" and an int32 0.
  Status writeNullStrongQuarn();
  /// Appends raw bytes, padded with zero bytes to a multiple of 4.
  Status writePadded(const void* bytes, size_t size);
  /// Takes the descriptor and writes the entry "file" and its uint32 index in the parcel's descriptors.
  /// STATUS_BAD_VALUE for an invalid one; STATUS_MESSAGE_TOO_LARGE when the parcel already holds
  /// kMaxParcelDescriptors. A descriptor refused is closed.
  Status writeFileDescriptor(UniqueFd descriptor);
  /// Writes a close-on-exec duplicate of `fd` as writeFileDescriptor does; the caller keeps `fd`.
  Status writeDupFileDescriptor(int fd);
  /// Starts a record: writes a placeholder int32 for its size and returns where it lies, for endRecord.
  size_t beginRecord();
  /// Ends the record begun at `start`: sets its size to the bytes written after the placeholder.
  /// STATUS_BAD_VALUE when `start` is no placeholder's place; STATUS_MESSAGE_TOO_LARGE past an int32.
  Status endRecord(size_t start);

  [[nodiscard]] Status readInt32(int32_t* value) const;
  [[nodiscard]] Status readUint32(uint32_t* value) const;
  [[nodiscard]] Status readInt64(int64_t* value) const;
  [[nodiscard]] Status readUint64(uint64_t* value) const;
  /// STATUS_BAD_VALUE for an int32 other than 0 and 1.
  [[nodiscard]] Status readBool(bool* value) const;
  [[nodiscard]] Status readDouble(double* value) const;
  /// STATUS_BAD_VALUE for a negative count.
  [[nodiscard]] Status readByteArray(std::vector<uint8_t>* bytes) const;
  /// STATUS_BAD_VALUE for a negative count, a missing 0 byte or malformed UTF-8.
  [[nodiscard]] Status readUtf8String(std::string* text) const;
  /// The next int32, or 0 when fewer than 4 bytes remain.
  int32_t readInt32() const;
  /// The next string; empty when it is absent, short, truncated or malformed.
  String16 readString16() const;
  /// The next string: STATUS_OK with the string, or with nullopt for the absent string (count -1);
  /// STATUS_NOT_ENOUGH_DATA or STATUS_BAD_VALUE, cursor unmoved, when it is short or malformed.
  [[nodiscard]] Status readNullableString16(std::optional<String16>* text) const;
  /// Like readNullableString16, but an absent string is STATUS_BAD_VALUE.
  [[nodiscard]] Status readString16(String16* text) const;
  /// Reads the size of a record and gives the position where the record ends, which a reader of its fields
  /// must not pass. STATUS_BAD_VALUE, cursor unmoved, for a size that is negative, not a multiple of 4 or
  /// past the end of the parcel; STATUS_NOT_ENOUGH_DATA when no size is left to read.
  [[nodiscard]] Status readRecordSize(size_t* end) const;
  /// Reads an interface token and tells whether it is `descriptor`.
  [[nodiscard]] bool enforceInterface(const String16& descriptor) const;
  /// Reads a null object reference as written by writeStrongQuarn; STATUS_BAD_VALUE for anything else.
  [[nodiscard]] Status readNullStrongQuarn() const;
  /// Reads an object reference: null for the null one; for an entry this parcel wrote, its object; for
  /// any other entry, what the resolver gives (its failure passes through), or STATUS_INVALID_OPERATION
  /// when there is no resolver.
  [[nodiscard]] Status readStrongQuarn(sp<IQuarn>* object) const;
  /// Reads a descriptor entry and hands the descriptor over: the parcel no longer closes it. STATUS_BAD_VALUE
  /// for another entry, an index past the descriptors or a descriptor already taken.
  [[nodiscard]] Status readFileDescriptor(UniqueFd* descriptor) const;

  /// The objects written, in the order written.
  const std::vector<ObjectEntry>& objects() const { return objects_; }
  /// Writes an object entry with the given reference, its tag included, into the 16 bytes at `at`.
  static void encodeObjectReference(const ObjectReference& reference, uint8_t* at);
  /// Sets what turns the object entries of a received parcel into objects.
  void setObjectResolver(sp<ObjectResolver> resolver);

  size_t descriptorCount() const { return descriptors_.size(); }
  /// Close-on-exec copies of all descriptors, in order; STATUS_BAD_VALUE, nothing returned, when one was
  /// taken already.
  [[nodiscard]] Status duplicateDescriptors(std::vector<UniqueFd>* copies) const;
  /// Hands all descriptors over, in order; the parcel holds none after.
  std::vector<UniqueFd> takeDescriptors();
  /// Makes the given descriptors the parcel's, closing those it held; its entries index them. For a received
  /// parcel, after setData.
  void adoptDescriptors(std::vector<UniqueFd> descriptors);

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
  // An int32 count, then that many bytes and `trailing` more: STATUS_OK with where the bytes start and their
  // count; STATUS_BAD_VALUE for a negative count, STATUS_NOT_ENOUGH_DATA when short, the cursor unmoved.
  [[nodiscard]] Status consumeCounted(size_t trailing, const uint8_t** at, size_t* count) const;

  // Drops the descriptors, objects and resolver.
  void dropAttachments();

  std::vector<uint8_t> bytes_;
  mutable size_t position_ = 0;
  // Reads are const, yet reading a descriptor hands it over and leaves its place empty.
  mutable std::vector<UniqueFd> descriptors_;
  std::vector<ObjectEntry> objects_;
  sp<ObjectResolver> resolver_;
};

/// Prints the parcel with print(stream, 0).
TextOutput& operator<<(TextOutput& stream, const Parcel& parcel);

}  // namespace tessil
