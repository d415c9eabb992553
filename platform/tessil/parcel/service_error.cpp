/*
 * Encodes and decodes the body of a reply sent with STATUS_SERVICE_ERROR: an int32 code, then a
 * UTF-8 text. writeServiceError and writeCallError build that body for a handler. readServiceError
 * and sendTransactionForError turn it back into a CallError for the caller.
 */
#include "tessil/parcel/service_error.h"

#include <string>
#include <utility>

namespace tessil {

Status writeServiceError(Parcel* reply, int32_t code, std::string_view message) {
  // Example: a 4097-byte text whose last two bytes form one character starts at size 4096. It
  // finds a continuation byte there, backs off to 4095, and keeps 4095 bytes.
  if (message.size() > kMaxServiceErrorMessageBytes) {
    size_t size = kMaxServiceErrorMessageBytes;
    // Back off to the start of the character the cut falls in, so that the text stays well-formed.
    while (size > 0 && (static_cast<uint8_t>(message[size]) & 0xC0) == 0x80) --size;
    message = message.substr(0, size);
  }
  if (const Status status = reply->writeInt32(code); status != STATUS_OK) return status;
  return reply->writeUtf8String(message);
}

Status readServiceError(const Parcel& reply, CallError* error) {
  int32_t code;
  std::string message;
  // The two are read in the order they were written, and a failed code read skips the text read.
  if (reply.readInt32(&code) != STATUS_OK || reply.readUtf8String(&message) != STATUS_OK) {
    *error = CallError{STATUS_BAD_MESSAGE, 0, {}};
    return STATUS_BAD_MESSAGE;
  }
  *error = CallError{STATUS_SERVICE_ERROR, code, std::move(message)};
  return STATUS_OK;
}

CallError sendTransactionForError(IQuarn& object, uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) {
  CallError failure(object.sendTransaction(code, request, reply, flags));
  // A service error that does not read makes the failure STATUS_BAD_MESSAGE.
  if (failure.status == STATUS_SERVICE_ERROR) static_cast<void>(readServiceError(*reply, &failure));
  return failure;
}

Status writeCallError(const CallError& error, Parcel* reply) {
  // Cleared first so that any failure other than a service error leaves an empty reply.
  reply->clear();
  if (error.status != STATUS_SERVICE_ERROR) return error.status;
  const Status status = writeServiceError(reply, error.code, error.message);
  if (status != STATUS_OK) reply->clear();
  return status == STATUS_OK ? STATUS_SERVICE_ERROR : status;
}

Status sendKeptReply(DeferredReply& reply, Status status, Parcel parcel) {
  if (status != STATUS_OK && status != STATUS_SERVICE_ERROR) parcel.clear();
  return reply.send(status, std::move(parcel));
}

}  // namespace tessil
