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

/// The transaction code that asks a service built from an interface file for that file's text ("DSC_" as its
/// bytes on the wire, little-endian), with an empty request and no interface token; the reply holds the text
/// as a UTF-8 string. Other services answer STATUS_UNKNOWN_TRANSACTION.
constexpr uint32_t DESCRIPTION_QUERY_CODE = 0x5F435344;

/// The highest code an interface file may give a method; the well-known codes above lie beyond it.
constexpr uint32_t LAST_INTERFACE_CODE = 0xFFFFFF;

/// A service's handler: reads the request (its cursor at the start) and writes the reply.
using TransactionHandler = std::function<Status(uint32_t code, const Parcel& request, Parcel* reply)>;

/// A service's handler that also gets the transaction's context: its caller, its flags, and the way to keep
/// the reply and send it later (TransactionContext::deferReply).
using ContextTransactionHandler =
    std::function<Status(TransactionContext& context, uint32_t code, const Parcel& request, Parcel* reply)>;

/// A service object that lives in this process: answers the descriptor query with its descriptor and hands
/// every other transaction to its handler.
class LocalService : public IQuarn {
 public:
  LocalService(String16 descriptor, TransactionHandler handler);
  LocalService(String16 descriptor, ContextTransactionHandler handler)
      : descriptor_(std::move(descriptor)), handler_(std::move(handler)) {}

  const String16& descriptor() const { return descriptor_; }
  /// A call from within this process: the handler gets this process as its caller, and a reply it keeps is
  /// waited for until a transaction's deadline (STATUS_TIMED_OUT after it).
  [[nodiscard]] Status sendTransaction(uint32_t code, const Parcel& request, Parcel* reply,
                                       uint32_t flags) override;
  /// Answers the descriptor query with the descriptor (the runtime relies on that to answer it at once) and
  /// hands every other transaction to the handler.
  [[nodiscard]] Status handleTransaction(TransactionContext& context, uint32_t code, const Parcel& request,
                                         Parcel* reply) final;

 private:
  String16 descriptor_;
  ContextTransactionHandler handler_;
};

/// This process as a caller: its pid, real uid and real gid.
CallerIdentity thisProcessAsCaller();

}  // namespace tessil
