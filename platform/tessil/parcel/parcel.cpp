#include "tessil/parcel/parcel.h"

#include <cstring>
#include <limits>

namespace tessil {

namespace {

constexpr uint64_t padTo4(uint64_t size) { return (size + 3) & ~uint64_t{3}; }

void storeUint32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t loadUint32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

constexpr char kNullObjectTag[4] = {'n', 'u', 'l', 'l'};

}  // namespace

void Parcel::setData(const uint8_t* bytes, size_t size) {
  bytes_.assign(bytes, bytes + size);
  position_ = 0;
}

void Parcel::setData(std::vector<uint8_t>&& bytes) {
  bytes_ = std::move(bytes);
  position_ = 0;
}

void Parcel::clear() {
  bytes_.clear();
  position_ = 0;
}

uint8_t* Parcel::grow(size_t size) {
  const uint64_t padded = padTo4(size);
  if (padded > std::numeric_limits<uint32_t>::max()) return nullptr;
  const size_t oldSize = bytes_.size();
  bytes_.resize(oldSize + static_cast<size_t>(padded), 0);
  return bytes_.data() + oldSize;
}

const uint8_t* Parcel::consume(size_t size) const {
  const uint64_t padded = padTo4(size);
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

Status Parcel::writeString16(const String16& text) { return writeString16(text.data(), text.size()); }

Status Parcel::writeString16(const char16_t* units, size_t count) {
  if (count >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return STATUS_BAD_VALUE;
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

Status Parcel::writeNullString16() { return writeInt32(-1); }

Status Parcel::writeInterfaceToken(const String16& descriptor) { return writeString16(descriptor); }

Status Parcel::writeStrongQuarn(const sp<IQuarn>& object) {
  return object.get() != nullptr ? STATUS_INVALID_OPERATION : writeNullStrongQuarn();
}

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
  if (readNullableString16(&read) != STATUS_OK || !read) return String16();
  return std::move(*read);
}

bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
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
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(offset >> shift) & 0xF];
    *at++ = ' ';
    *at++ = ' ';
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
