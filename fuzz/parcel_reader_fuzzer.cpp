// Reads arbitrary bytes as a received parcel with every read operation, in an order the input chooses, and
// prints it. The parcel holds a few descriptors and may have a resolver, as the IPC layer would give it.
//
// Input: one setup byte (bits 0-1: how many descriptors the parcel adopts, 0 to 3; bit 2: it has a resolver;
// bit 3: the resolver fails), a uint32 plan, little-endian, whose 4-bit groups choose the reads in turn,
// then the parcel's bytes.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stand_in_objects.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace {

using namespace tessil;
using fuzz::StubResolver;

constexpr size_t kHeaderSize = 5;

// Descriptors the parcel made or was given: every one must be closed once the parcel and what was read from
// it are gone.
void requireClosed(const std::vector<int>& numbers) {
  for (int number : numbers) {
    if (::fcntl(number, F_GETFD) != -1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const uint8_t setup = data[0];
  const uint32_t plan =
      uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  std::vector<int> numbers;
  {
    Parcel parcel(data + kHeaderSize, size - kHeaderSize);
    std::vector<UniqueFd> descriptors;
    for (int i = 0; i < (setup & 3); ++i) {
      UniqueFd descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!descriptor.valid()) __builtin_trap();
      numbers.push_back(descriptor.get());
      descriptors.push_back(std::move(descriptor));
    }
    parcel.adoptDescriptors(std::move(descriptors));
    if ((setup & 4) != 0) parcel.setObjectResolver(sp<StubResolver>::make((setup & 8) != 0));

    // Any read may fail; what matters is that none reads outside the data or loses a descriptor.
    for (int step = 0; step < 64 && parcel.dataAvailable() > 0; ++step) {
      switch ((plan >> (step % 8 * 4)) & 0xF) {
        case 0: {
          std::optional<String16> text;
          (void)parcel.readNullableString16(&text);
          break;
        }
        case 1:
          parcel.readInt32();
          break;
        case 2:
          (void)parcel.readNullStrongQuarn();
          break;
        case 3:
          (void)parcel.enforceInterface(String16("tessil.sample.IEcho"));
          break;
        case 4: {
          sp<IQuarn> object;
          (void)parcel.readStrongQuarn(&object);
          break;
        }
        case 5: {
          UniqueFd descriptor;
          (void)parcel.readFileDescriptor(&descriptor);
          break;
        }
        case 6: {
          std::vector<uint8_t> bytes;
          if (parcel.readByteArray(&bytes) == STATUS_OK && bytes.size() > parcel.dataSize()) __builtin_trap();
          break;
        }
        case 7: {
          std::string text;
          if (parcel.readUtf8String(&text) == STATUS_OK && text.size() > parcel.dataSize()) __builtin_trap();
          break;
        }
        case 8: {
          bool value;
          (void)parcel.readBool(&value);
          break;
        }
        case 9: {
          int64_t value;
          (void)parcel.readInt64(&value);
          break;
        }
        case 10: {
          double value;
          (void)parcel.readDouble(&value);
          break;
        }
        case 11: {
          std::vector<UniqueFd> copies;
          if (parcel.duplicateDescriptors(&copies) == STATUS_OK) {
            if (copies.size() != parcel.descriptorCount()) __builtin_trap();
            for (const UniqueFd& copy : copies) numbers.push_back(copy.get());
          }
          break;
        }
        case 12:
          // Back to the start, so that entries are read again: a descriptor taken stays taken.
          parcel.setDataPosition(0);
          break;
        default:
          (void)parcel.readString16();
          break;
      }
      if (parcel.dataPosition() > parcel.dataSize()) __builtin_trap();
    }
    StringTextOutput printed;
    parcel.print(printed, 0);
  }
  requireClosed(numbers);
  return 0;
}
