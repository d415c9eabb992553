#pragma once

#include <cstdint>
#include <functional>

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/base/string16.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// The transaction code that asks any object for its interface descriptor ("FTN_" as its bytes on the wire,
/// little-endian), with an empty request;
/// the reply holds the descriptor as a string.
constexpr uint32_t DESCRIPTOR_QUERY_CODE = 0x5F4E5446;

/// Transaction flag: send the request and do not wait for a reply.
constexpr uint32_t FLAG_ONE_WAY = 0x1;

/// A service's handler: reads the request (its cursor at the start) and writes the reply.
using TransactionHandler = std::function<Status(uint32_t code, const Parcel& request, Parcel* reply)>;

/// A service object that lives in this process: answers the descriptor query with its descriptor and hands
/// every other transaction to its handler.
class LocalService : public IQuarn {
 public:
  LocalService(String16 descriptor, TransactionHandler handler)
      : descriptor_(std::move(descriptor)), handler_(std::move(handler)) {}

  const String16& descriptor() const { return descriptor_; }
  [[nodiscard]] Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                       uint32_t flags) override;

 private:
  String16 descriptor_;
  TransactionHandler handler_;
};

}  // namespace tessil
