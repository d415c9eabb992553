#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessil/base/result.h"
#include "tessil/base/status.h"
#include "tessil/parcel/iquarn.h"
#include "tessil/parcel/parcel.h"

namespace tessil {

/// The most bytes of a service error's text that travel; a longer text is cut at a character boundary.
constexpr size_t kMaxServiceErrorMessageBytes = 4096;

/// Writes the reply parcel of a reply with status STATUS_SERVICE_ERROR: the int32 code, then the text as a
/// UTF-8 string, cut to kMaxServiceErrorMessageBytes. STATUS_BAD_VALUE when the text is not well-formed
/// UTF-8; the reply then holds the code alone and is to be dropped.
Status writeServiceError(Parcel* reply, int32_t code, std::string_view message);

/// Reads the code and text of a reply that came with STATUS_SERVICE_ERROR, from the reply's cursor, into an
/// error with that status. When they do not read, the error is STATUS_BAD_MESSAGE with no code or text, and
/// so is the status returned. Bytes after the text are ignored.
[[nodiscard]] Status readServiceError(const Parcel& reply, CallError* error);

/// Sends a transaction and gives why it failed: for STATUS_SERVICE_ERROR the code and text its reply carries
/// (STATUS_BAD_MESSAGE when they do not read), otherwise the status alone; STATUS_OK when it did not fail.
CallError sendTransactionForError(IQuarn& object, uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags);

/// Writes a handler's failure as its reply: a service error's code and text, or, for any other status, an
/// empty reply. Gives the status the reply is to be sent with.
Status writeCallError(const CallError& error, Parcel* reply);

/// Sends a kept reply with `status`; the parcel goes with it only for STATUS_OK and STATUS_SERVICE_ERROR.
Status sendKeptReply(DeferredReply& reply, Status status, Parcel parcel);

}  // namespace tessil
