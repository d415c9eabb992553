/*
 * Encodes and decodes the contents of a parcel. Writes append to bytes_ through grow, which pads
 * each value to a multiple of 4 and zero-fills it; reads take values back through consume, which
 * advances the cursor position_ that every read shares. Integers are stored byte by byte,
 * little-endian whatever the host's order, and wider values are built from 32-bit words. Most
 * reads that fail partway put the cursor back where the value started. Descriptors and objects are
 * kept beside the bytes: a descriptor entry holds an index into descriptors_, and an object entry
 * sits at the offset recorded for it in objects_.
 */
#include "tessil/parcel/parcel.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "tessil/base/system_call.h"
#include "tessil/parcel/iquarn.h"

namespace tessil {

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0.
constexpr uint64_t padTo4(uint64_t size) { return (size + 3) & ~uint64_t{3}; }

// The byte order is set here, not taken from the host, so 0x11223344 is always stored as 44 33 22
// 11.
void storeUint32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t loadUint32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The low word goes at the lower address, so a uint64 is two uint32s, the low one first.
void storeUint64(uint8_t* at, uint64_t value) {
  storeUint32(at, static_cast<uint32_t>(value));
  storeUint32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t loadUint64(const uint8_t* at) {
  return uint64_t{loadUint32(at)} | uint64_t{loadUint32(at + 4)} << 32;
}

// An object entry is tag, handle and process (4 + 4 + 8 = 16 bytes). A descriptor entry is tag and
// index (4 + 4 = 8). A null object is its tag and an int32 0, also 8 bytes.
constexpr char kNullObjectTag[4] = {'n', 'u', 'l', 'l'};
constexpr char kObjectTag[4] = {'o', 'b', 'j', 't'};
constexpr char kDescriptorTag[4] = {'f', 'i', 'l', 'e'};
constexpr size_t kObjectEntrySize = 16;
constexpr size_t kDescriptorEntrySize = 8;

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF, no sequence cut short.
bool isWellFormedUtf8(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    // The range of the second byte is narrower than 80..BF right after the leads that could otherwise
    // start an overlong form (E0, F0), a surrogate (ED) or a code point past U+10FFFF (F4).
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 fall to the final else along with 80..BF and F5..FF, because they could only start
    // overlong two-byte forms. For example, E0 9F is refused because after E0 the second byte must
    // be at least A0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // i < size here, so the subtraction cannot wrap; a sequence cut off at the end of the text is
    // refused.
    if (size - i < length) return false;
    // Only the second byte has a narrowed range; the third and fourth need only be continuation
    // bytes.
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (!isContinuation(bytes[i + k])) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

Parcel::Parcel() = default;

Parcel::Parcel(const uint8_t* bytes, size_t size) : bytes_(bytes, bytes + size) {}

Parcel::Parcel(Parcel&& other) noexcept = default;

Parcel& Parcel::operator=(Parcel&& other) noexcept = default;

Parcel::~Parcel() = default;

void Parcel::dropAttachments() {
  descriptors_.clear();
  objects_.clear();
  resolver_.clear();
}

void Parcel::setData(const uint8_t* bytes, size_t size) {
  bytes_.assign(bytes, bytes + size);
  position_ = 0;
  dropAttachments();
}

void Parcel::setData(std::vector<uint8_t>&& bytes) {
  bytes_ = std::move(bytes);
  position_ = 0;
  dropAttachments();
}

void Parcel::clear() {
  bytes_.clear();
  position_ = 0;
  dropAttachments();
}

// resize zero-fills, so padding and string terminators need no separate write. The pointer
// returned is valid only until the next grow, which may reallocate the vector.
uint8_t* Parcel::grow(size_t size) {
  const uint64_t padded = padTo4(size);
  // A single value is limited to what a uint32 can measure after padding.
  if (padded > std::numeric_limits<uint32_t>::max()) return nullptr;
  const size_t oldSize = bytes_.size();
  bytes_.resize(oldSize + static_cast<size_t>(padded), 0);
  return bytes_.data() + oldSize;
}

const uint8_t* Parcel::consume(size_t size) const {
  const uint64_t padded = padTo4(size);
  // The first test keeps the subtraction from wrapping when setDataPosition has put the cursor
  // past the end.
  if (position_ > bytes_.size() || size > bytes_.size() - position_) return nullptr;
  const uint8_t* at = bytes_.data() + position_;
  // The padding of the last value may be missing in a parcel of odd size; the value itself is whole.
  position_ = padded > bytes_.size() - position_ ? bytes_.size() : position_ + static_cast<size_t>(padded);
  return at;
}

Status Parcel::writeUint32(uint32_t value) {
  uint8_t* at = grow(4);
  if (at == nullptr) return STATUS_NO_MEMORY;
  storeUint32(at, value);
  return STATUS_OK;
}

Status Parcel::writeInt32(int32_t value) { return writeUint32(static_cast<uint32_t>(value)); }

Status Parcel::writeUint64(uint64_t value) {
  uint8_t* at = grow(8);
  if (at == nullptr) return STATUS_NO_MEMORY;
  storeUint64(at, value);
  return STATUS_OK;
}

Status Parcel::writeInt64(int64_t value) { return writeUint64(static_cast<uint64_t>(value)); }

Status Parcel::writeBool(bool value) { return writeInt32(value ? 1 : 0); }

Status Parcel::writeDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return writeUint64(bits);
}

Status Parcel::writeByteArray(const uint8_t* bytes, size_t size) {
  // The count is written as an int32, so a size past INT32_MAX would read back as negative; it is
  // refused here instead.
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return STATUS_BAD_VALUE;
  // Example: 5 bytes need 4 + 5 = 9 bytes, padded to 12. The sum is taken in uint64_t.
  uint8_t* at = grow(4 + uint64_t{size});
  if (at == nullptr) return STATUS_NO_MEMORY;
  storeUint32(at, static_cast<uint32_t>(size));
  if (size > 0) std::memcpy(at + 4, bytes, size);
  return STATUS_OK;
}

Status Parcel::writeUtf8String(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The limit is >= because the terminating byte adds one more. For "hi": count 2, then 'h', 'i'
  // and 0, giving 4 + 3 = 7 bytes, padded to 8.
  if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      !isWellFormedUtf8(bytes, text.size())) {
    return STATUS_BAD_VALUE;
  }
  uint8_t* at = grow(4 + uint64_t{text.size()} + 1);
  if (at == nullptr) return STATUS_NO_MEMORY;
  storeUint32(at, static_cast<uint32_t>(text.size()));
  // The terminating 0 byte and the padding are already zero.
  if (!text.empty()) std::memcpy(at + 4, bytes, text.size());
  return STATUS_OK;
}

Status Parcel::writeString16(const String16& text) { return writeString16(text.data(), text.size()); }

Status Parcel::writeString16(const char16_t* units, size_t count) {
  if (count >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return STATUS_BAD_VALUE;
  // Example: 3 units need 4 + 4 * 2 = 12 bytes; 2 units need 4 + 3 * 2 = 10, padded to 12.
  uint8_t* at = grow(4 + (uint64_t{count} + 1) * 2);
  if (at == nullptr) return STATUS_NO_MEMORY;
  storeUint32(at, static_cast<uint32_t>(count));
  at += 4;
  for (size_t i = 0; i < count; ++i) {
    at[2 * i] = static_cast<uint8_t>(units[i]);
    at[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The terminating 0 unit and the padding are already zero.
  return STATUS_OK;
}

// readNullableString16 reads the count -1 as an absent string; any other negative count is
// malformed.
Status Parcel::writeNullString16() { return writeInt32(-1); }

Status Parcel::writeInterfaceToken(const String16& descriptor) { return writeString16(descriptor); }

Status Parcel::writeStrongQuarn(const sp<IQuarn>& object) {
  if (object.get() == nullptr) return writeNullStrongQuarn();
  // The entry starts at the old end, so the offset must be taken before grow.
  const size_t offset = bytes_.size();
  uint8_t* at = grow(kObjectEntrySize);
  if (at == nullptr) return STATUS_NO_MEMORY;
  // The entry is written with a zeroed reference. Writes only append, so objects_ stays sorted by
  // offset, and readStrongQuarn's binary search depends on that.
  encodeObjectReference(ObjectReference{}, at);
  objects_.push_back(ObjectEntry{offset, object});
  return STATUS_OK;
}

void Parcel::encodeObjectReference(const ObjectReference& reference, uint8_t* at) {
  std::memcpy(at, kObjectTag, 4);
  storeUint32(at + 4, reference.handle);
  storeUint64(at + 8, reference.process);
}

void Parcel::setObjectResolver(sp<ObjectResolver> resolver) { resolver_ = std::move(resolver); }

Status Parcel::writeNullStrongQuarn() {
  uint8_t* at = grow(8);
  if (at == nullptr) return STATUS_NO_MEMORY;
  std::memcpy(at, kNullObjectTag, 4);
  storeUint32(at + 4, 0);
  return STATUS_OK;
}

Status Parcel::writePadded(const void* bytes, size_t size) {
  if (size == 0) return STATUS_OK;
  uint8_t* at = grow(size);
  if (at == nullptr) return STATUS_NO_MEMORY;
  std::memcpy(at, bytes, size);
  return STATUS_OK;
}

Status Parcel::writeFileDescriptor(UniqueFd descriptor) {
  if (!descriptor.valid()) return STATUS_BAD_VALUE;
  if (descriptors_.size() >= kMaxParcelDescriptors) return STATUS_MESSAGE_TOO_LARGE;
  // Reserved first, so that once the entry is written, adding the descriptor cannot fail and leave an entry
  // that indexes nothing.
  descriptors_.reserve(descriptors_.size() + 1);
  uint8_t* at = grow(kDescriptorEntrySize);
  if (at == nullptr) return STATUS_NO_MEMORY;
  std::memcpy(at, kDescriptorTag, 4);
  // The index is the slot the descriptor is about to take: the first descriptor gets 0.
  storeUint32(at + 4, static_cast<uint32_t>(descriptors_.size()));
  descriptors_.push_back(std::move(descriptor));
  return STATUS_OK;
}

Status Parcel::writeDupFileDescriptor(int fd) {
  // The duplicate is at least 0 and is close-on-exec. On failure, fcntl returns -1 and sets errno,
  // which becomes the status.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return statusFromErrno(errno);
  return writeFileDescriptor(std::move(copy));
}

size_t Parcel::beginRecord() {
  const size_t start = bytes_.size();
  // The placeholder write's status is not returned; start is the old end, where the placeholder
  // would lie.
  writeInt32(0);
  return start;
}

Status Parcel::endRecord(size_t start) {
  // Example: a placeholder at 8, followed by 12 bytes of fields, leaves a size of 24 bytes, so the
  // record size is 24 - 8 - 4 = 12.
  if (start > bytes_.size() || bytes_.size() - start < 4 || start % 4 != 0) return STATUS_BAD_VALUE;
  const uint64_t size = bytes_.size() - start - 4;
  if (size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return STATUS_MESSAGE_TOO_LARGE;
  storeUint32(bytes_.data() + start, static_cast<uint32_t>(size));
  return STATUS_OK;
}

Status Parcel::duplicateDescriptors(std::vector<UniqueFd>* copies) const {
  // Copies are collected here first, so *copies is left unchanged when any duplication fails.
  std::vector<UniqueFd> made;
  made.reserve(descriptors_.size());
  for (const UniqueFd& descriptor : descriptors_) {
    if (!descriptor.valid()) return STATUS_BAD_VALUE;
    UniqueFd copy(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return statusFromErrno(errno);
    made.push_back(std::move(copy));
  }
  *copies = std::move(made);
  return STATUS_OK;
}

// Entries already in the data still name indexes. Reading them afterwards gives STATUS_BAD_VALUE,
// because no descriptor is left at those indexes.
std::vector<UniqueFd> Parcel::takeDescriptors() { return std::exchange(descriptors_, {}); }

// The count is not compared with the entries here; readFileDescriptor checks each index when it
// reads.
void Parcel::adoptDescriptors(std::vector<UniqueFd> descriptors) { descriptors_ = std::move(descriptors); }

Status Parcel::readUint32(uint32_t* value) const {
  const uint8_t* at = consume(4);
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  *value = loadUint32(at);
  return STATUS_OK;
}

Status Parcel::readInt32(int32_t* value) const {
  uint32_t raw;
  const Status status = readUint32(&raw);
  if (status == STATUS_OK) *value = static_cast<int32_t>(raw);
  return status;
}

Status Parcel::readUint64(uint64_t* value) const {
  const uint8_t* at = consume(8);
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  *value = loadUint64(at);
  return STATUS_OK;
}

Status Parcel::readInt64(int64_t* value) const {
  uint64_t raw;
  const Status status = readUint64(&raw);
  if (status == STATUS_OK) *value = static_cast<int64_t>(raw);
  return status;
}

Status Parcel::readBool(bool* value) const {
  // A short read never moves the cursor, so only a value other than 0 or 1 needs the rewind.
  const size_t start = position_;
  uint32_t raw;
  if (readUint32(&raw) != STATUS_OK) return STATUS_NOT_ENOUGH_DATA;
  if (raw > 1) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  *value = raw == 1;
  return STATUS_OK;
}

Status Parcel::readDouble(double* value) const {
  uint64_t bits;
  const Status status = readUint64(&bits);
  if (status == STATUS_OK) std::memcpy(value, &bits, sizeof bits);
  return status;
}

Status Parcel::consumeCounted(size_t trailing, const uint8_t** at, size_t* count) const {
  const size_t start = position_;
  int32_t counted;
  if (readInt32(&counted) != STATUS_OK) return STATUS_NOT_ENOUGH_DATA;
  // A negative count is rewound so that the cursor stays before the count word, as the caller left
  // it.
  if (counted < 0) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  *count = static_cast<size_t>(counted);
  *at = consume(static_cast<size_t>(uint64_t{*count} + trailing));
  if (*at == nullptr) {
    position_ = start;
    return STATUS_NOT_ENOUGH_DATA;
  }
  return STATUS_OK;
}

Status Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
  const uint8_t* at = nullptr;
  size_t size = 0;
  const Status status = consumeCounted(0, &at, &size);
  if (status == STATUS_OK) bytes->assign(at, at + size);
  return status;
}

Status Parcel::readUtf8String(std::string* text) const {
  const size_t start = position_;
  const uint8_t* at = nullptr;
  size_t size = 0;
  const Status status = consumeCounted(1, &at, &size);
  if (status != STATUS_OK) return status;
  // at[size] lies within what consumeCounted(1, ...) consumed, so reading it stays in bounds.
  if (at[size] != 0 || !isWellFormedUtf8(at, size)) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  text->assign(reinterpret_cast<const char*>(at), size);
  return STATUS_OK;
}

Status Parcel::readRecordSize(size_t* end) const {
  const size_t start = position_;
  int32_t size;
  if (const Status status = readInt32(&size); status != STATUS_OK) return status;
  // Example: with the cursor at 0 and 12 bytes, a size of 8 is accepted and gives end = 4 + 8 =
  // 12. A size of 12 is refused, because only 8 bytes follow the size word.
  if (size < 0 || size % 4 != 0 || static_cast<uint64_t>(size) > dataAvailable()) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  *end = position_ + static_cast<size_t>(size);
  return STATUS_OK;
}

int32_t Parcel::readInt32() const {
  int32_t value = 0;
  // This form reads past the end as 0, as its callers expect; the value stays 0 then.
  (void)readInt32(&value);
  return value;
}

Status Parcel::readNullableString16(std::optional<String16>* text) const {
  const size_t start = position_;
  int32_t count;
  if (readInt32(&count) != STATUS_OK) return STATUS_NOT_ENOUGH_DATA;
  // The absent string consumes only its count word.
  if (count == -1) {
    text->reset();
    return STATUS_OK;
  }
  Status failure = STATUS_OK;
  const uint8_t* units = nullptr;
  const size_t unitCount = count < 0 ? 0 : static_cast<size_t>(count);
  if (count < 0) {
    failure = STATUS_BAD_VALUE;
  } else if ((units = consume((uint64_t{unitCount} + 1) * 2)) == nullptr) {
    failure = STATUS_NOT_ENOUGH_DATA;
  } else if (units[2 * unitCount] != 0 || units[2 * unitCount + 1] != 0) {
    failure = STATUS_BAD_VALUE;
  }
  if (failure != STATUS_OK) {
    position_ = start;
    return failure;
  }
  std::u16string decoded(unitCount, u'\0');
  for (size_t i = 0; i < unitCount; ++i) {
    // Each unit is rebuilt from its two little-endian bytes, as writeString16 stored them.
    decoded[i] = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
  }
  text->emplace(std::u16string_view(decoded));
  return STATUS_OK;
}

Status Parcel::readString16(String16* text) const {
  const size_t start = position_;
  std::optional<String16> read;
  const Status status = readNullableString16(&read);
  if (status != STATUS_OK) return status;
  if (!read) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  *text = std::move(*read);
  return STATUS_OK;
}

String16 Parcel::readString16() const {
  std::optional<String16> read;
  // On failure, readNullableString16 has rewound the cursor; an absent string still leaves the
  // cursor past its -1.
  if (readNullableString16(&read) != STATUS_OK || !read) return String16();
  return std::move(*read);
}

bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  // A token that does not match is still consumed; the cursor does not go back.
  return readString16(&token) == STATUS_OK && token == descriptor;
}

Status Parcel::readNullStrongQuarn() const {
  const size_t start = position_;
  const uint8_t* at = consume(8);
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  if (std::memcmp(at, kNullObjectTag, 4) != 0 || loadUint32(at + 4) != 0) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  return STATUS_OK;
}

Status Parcel::readStrongQuarn(sp<IQuarn>* object) const {
  const size_t start = position_;
  // The tag is looked at without moving the cursor, because it decides whether the entry is 8
  // bytes (null) or 16 bytes (object).
  if (dataAvailable() < 4) return STATUS_NOT_ENOUGH_DATA;
  const uint8_t* tag = bytes_.data() + position_;
  if (std::memcmp(tag, kNullObjectTag, 4) == 0) {
    const Status status = readNullStrongQuarn();
    if (status == STATUS_OK) object->clear();
    return status;
  }
  // An unknown tag leaves the cursor where it was.
  if (std::memcmp(tag, kObjectTag, 4) != 0) return STATUS_BAD_VALUE;
  const uint8_t* at = consume(kObjectEntrySize);
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  // Entries are recorded in the order written, so by offset.
  const auto local =
      std::lower_bound(objects_.begin(), objects_.end(), start,
                       [](const ObjectEntry& entry, size_t offset) { return entry.offset < offset; });
  // An entry this parcel wrote holds only the zero placeholder, so its object comes from objects_
  // rather than from the resolver.
  if (local != objects_.end() && local->offset == start) {
    *object = local->object;
    return STATUS_OK;
  }
  Status status = STATUS_INVALID_OPERATION;
  if (resolver_.get() != nullptr) {
    // The handle is read from +4 and the process from +8, as encodeObjectReference lays them out.
    const ObjectReference reference{loadUint64(at + 8), loadUint32(at + 4)};
    sp<IQuarn> resolved;
    status = resolver_->resolve(reference, &resolved);
    if (status == STATUS_OK) *object = std::move(resolved);
  }
  if (status != STATUS_OK) position_ = start;
  return status;
}

Status Parcel::readFileDescriptor(UniqueFd* descriptor) const {
  const size_t start = position_;
  const uint8_t* at = consume(kDescriptorEntrySize);
  if (at == nullptr) return STATUS_NOT_ENOUGH_DATA;
  // The tag, the index and the slot are all checked before the cursor is kept.
  const uint32_t index = loadUint32(at + 4);
  if (std::memcmp(at, kDescriptorTag, 4) != 0 || index >= descriptors_.size() ||
      !descriptors_[index].valid()) {
    position_ = start;
    return STATUS_BAD_VALUE;
  }
  *descriptor = std::move(descriptors_[index]);
  return STATUS_OK;
}

void Parcel::print(TextOutput& stream, unsigned /*flags*/) const {
  static constexpr char kHex[] = "0123456789abcdef";
  stream << "Parcel(" << static_cast<unsigned int>(bytes_.size()) << " bytes)";
  // One row: "\n  " + 8 offset digits + 2 blanks + 16 * 3 byte columns + 1 group gap + 1 blank + "|...|".
  char row[3 + 8 + 2 + 48 + 1 + 1 + 18];
  for (size_t offset = 0; offset < bytes_.size(); offset += 16) {
    char* at = row;
    *at++ = '\n';
    *at++ = ' ';
    *at++ = ' ';
    // Eight digits show only the low 32 bits of the offset.
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(offset >> shift) & 0xF];
    *at++ = ' ';
    *at++ = ' ';
    // The last row may be short. Its missing bytes print as blanks, so the '|' column stays
    // aligned.
    const size_t count = bytes_.size() - offset < 16 ? bytes_.size() - offset : 16;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) *at++ = ' ';
      if (i < count) {
        *at++ = kHex[bytes_[offset + i] >> 4];
        *at++ = kHex[bytes_[offset + i] & 0xF];
      } else {
        *at++ = ' ';
        *at++ = ' ';
      }
      *at++ = ' ';
    }
    *at++ = ' ';
    *at++ = '|';
    for (size_t i = 0; i < count; ++i) {
      const uint8_t byte = bytes_[offset + i];
      *at++ = byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    }
    *at++ = '|';
    stream.putText(row, static_cast<size_t>(at - row));
  }
}

TextOutput& operator<<(TextOutput& stream, const Parcel& parcel) {
  parcel.print(stream, 0);
  return stream;
}

}  // namespace tessil
