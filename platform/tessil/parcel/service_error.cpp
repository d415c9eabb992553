#include "tessil/parcel/service_error.h"

#include <string>

namespace tessil {

Status writeServiceError(Parcel* reply, int32_t code, std::string_view message) {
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
  if (reply.readInt32(&code) != STATUS_OK || reply.readUtf8String(&message) != STATUS_OK) {
    *error = CallError{STATUS_BAD_MESSAGE, 0, {}};
    return STATUS_BAD_MESSAGE;
  }
  *error = CallError{STATUS_SERVICE_ERROR, code, std::move(message)};
  return STATUS_OK;
}

}  // namespace tessil
