// Reads arbitrary bytes as a parcel with every read operation, in an order the input chooses, and prints it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessil/parcel/parcel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the order of reads; the rest is the parcel.
  const uint8_t plan = data[0];
  tessil::Parcel parcel(data + 1, size - 1);
  // Any read may fail; what matters is that none reads outside the data.
  for (int step = 0; step < 64 && parcel.dataAvailable() > 0; ++step) {
    switch ((plan >> (step % 4 * 2)) & 3) {
      case 0: {
        std::optional<tessil::String16> text;
        (void)parcel.readNullableString16(&text);
        break;
      }
      case 1:
        parcel.readInt32();
        break;
      case 2:
        (void)parcel.readNullStrongQuarn();
        break;
      default:
        (void)parcel.enforceInterface(tessil::String16("tessil.sample.IEcho"));
        break;
    }
    if (parcel.dataPosition() > parcel.dataSize()) __builtin_trap();
  }
  tessil::StringTextOutput printed;
  parcel.print(printed, 0);
  return 0;
}
