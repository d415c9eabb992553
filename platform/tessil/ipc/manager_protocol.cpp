/*
 * Writes and reads the parcels of the service manager's operations in the layout the header
 * documents, and also handles the 12-byte connect payload and the manager request frame. Writers
 * append fields in order, stop at the first failed write and return its status. Readers of
 * requests answer STATUS_BAD_VALUE for anything short or malformed, and readers of replies mostly
 * answer STATUS_BAD_MESSAGE. A process id travels as two uint32 words, low first, through
 * writeProcess and readProcess. The list page reader checks a page's count and order before
 * believing them, and leaves no names behind when it fails.
 */
#include "tessil/ipc/manager_protocol.h"

#include "tessil/transport/frame_codec.h"

namespace tessil {

namespace {

// The fewest bytes a name of the list takes: its count, one unit and the 0 unit, padded to 4.
constexpr uint64_t kSmallestListedName = 8;

// readListReply without the clean-up of a failure.
Status readListPage(const Parcel& parcel, const String16* after, size_t maxNames,
                    std::vector<String16>* names, bool* more) {
  int32_t count = 0;
  if (parcel.readInt32(&count) != STATUS_OK || count < 0) return STATUS_BAD_MESSAGE;
  // The caller's cap comes first, so the reserve below never asks for more than maxNames entries.
  if (static_cast<uint64_t>(count) > maxNames) return STATUS_MESSAGE_TOO_LARGE;
  // The count is believed only as far as the bytes present could hold that many names and the last word.
  const uint64_t available = parcel.dataAvailable();
  // Each name takes at least 8 bytes and the last word takes 4. With 12 bytes left after the
  // count, (12 - 4) / 8 = 1 name fits at most, so a count of 0x7FFFFFFF is refused here before any
  // reserve. The available < 4 test keeps the subtraction from wrapping.
  if (available < 4 || static_cast<uint64_t>(count) > (available - 4) / kSmallestListedName) {
    return STATUS_BAD_MESSAGE;
  }
  names->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    if (parcel.readString16(&name) != STATUS_OK || !isValidServiceName(name)) return STATUS_BAD_MESSAGE;
    // Pages come in order: a name out of it would make a client repeat names or ask for pages forever.
    const String16* previous = names->empty() ? after : &names->back();
    // Strictly greater also refuses a name repeated within the page or equal to `after`.
    if (previous != nullptr && !(*previous < name)) return STATUS_BAD_MESSAGE;
    names->push_back(std::move(name));
  }
  int32_t last = 0;
  if (parcel.readInt32(&last) != STATUS_OK || (last != 0 && last != 1)) return STATUS_BAD_MESSAGE;
  // An empty page is accepted only as the final one.
  if (last == 1 && count == 0) return STATUS_BAD_MESSAGE;
  *more = last == 1;
  return STATUS_OK;
}

// Low word first: 0x8000000000000401 goes out as 0x00000401, then 0x80000000. The high word is not
// written when the low one fails.
Status writeProcess(uint64_t process, Parcel* parcel) {
  const Status status = parcel->writeUint32(static_cast<uint32_t>(process));
  return status != STATUS_OK ? status : parcel->writeUint32(static_cast<uint32_t>(process >> 32));
}

// Both words must be present. On failure *process is left as it was.
bool readProcess(const Parcel& parcel, uint64_t* process) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (parcel.readUint32(&low) != STATUS_OK || parcel.readUint32(&high) != STATUS_OK) return false;
  *process = uint64_t{high} << 32 | low;
  return true;
}

}  // namespace

bool isValidServiceName(const String16& name) {
  return !name.empty() && name.size() <= kMaxServiceNameLength;
}

// Nothing is validated here, so an empty or too long name can be written; only readRegisterRequest
// refuses it.
Status writeRegisterRequest(const RegisterRequest& request, Parcel* parcel) {
  const Status status = parcel->writeString16(request.name);
  return status != STATUS_OK ? status : parcel->writeUint32(request.handle);
}

Status readRegisterRequest(const Parcel& parcel, RegisterRequest* request) {
  if (parcel.readString16(&request->name) != STATUS_OK || parcel.readUint32(&request->handle) != STATUS_OK) {
    return STATUS_BAD_VALUE;
  }
  return isValidServiceName(request->name) ? STATUS_OK : STATUS_BAD_VALUE;
}

Status writeFindRequest(const FindRequest& request, Parcel* parcel) {
  const Status status = parcel->writeString16(request.name);
  // Zero flags add no word, so such a request is the name alone; readFindRequest sets 0 when
  // nothing follows.
  if (status != STATUS_OK || request.flags == 0) return status;
  return parcel->writeInt32(request.flags);
}

Status readFindRequest(const Parcel& parcel, FindRequest* request) {
  if (parcel.readString16(&request->name) != STATUS_OK) return STATUS_BAD_VALUE;
  request->flags = 0;
  // Flags are read only if bytes remain after the name. One to three leftover bytes make readInt32
  // fail, and the request is refused.
  if (parcel.dataAvailable() > 0 && parcel.readInt32(&request->flags) != STATUS_OK) return STATUS_BAD_VALUE;
  return STATUS_OK;
}

Status writeFindReply(const FindReply& reply, Parcel* parcel) {
  const Status status = writeProcess(reply.process, parcel);
  return status != STATUS_OK ? status : parcel->writeUint32(reply.handle);
}

Status readFindReply(const Parcel& parcel, FindReply* reply) {
  if (!readProcess(parcel, &reply->process) || parcel.readUint32(&reply->handle) != STATUS_OK) {
    return STATUS_BAD_MESSAGE;
  }
  return STATUS_OK;
}

Status writeListRequest(const ListRequest& request, Parcel* parcel) {
  const Status status = parcel->writeInt32(request.after ? 1 : 0);
  if (status != STATUS_OK || !request.after) return status;
  return parcel->writeString16(*request.after);
}

Status readListRequest(const Parcel& parcel, ListRequest* request) {
  int32_t continues = 0;
  if (parcel.readInt32(&continues) != STATUS_OK || (continues != 0 && continues != 1))
    return STATUS_BAD_VALUE;
  // Cleared first so that a reused request carries no earlier name into a first-page request.
  request->after.reset();
  if (continues == 0) return STATUS_OK;
  String16 after;
  if (parcel.readString16(&after) != STATUS_OK) return STATUS_BAD_VALUE;
  request->after = std::move(after);
  return STATUS_OK;
}

Status writeListReply(const std::vector<const String16*>& names, bool more, Parcel* parcel) {
  // The count travels as an int32, so a larger vector is refused before anything is written.
  if (names.size() > static_cast<size_t>(INT32_MAX)) return STATUS_BAD_VALUE;
  Status status = parcel->writeInt32(static_cast<int32_t>(names.size()));
  for (size_t i = 0; status == STATUS_OK && i < names.size(); ++i) status = parcel->writeString16(*names[i]);
  return status != STATUS_OK ? status : parcel->writeInt32(more ? 1 : 0);
}

Status readListReply(const Parcel& parcel, const String16* after, size_t maxNames,
                     std::vector<String16>* names, bool* more) {
  // Cleared before and after the read, so the caller gets either a whole checked page or nothing.
  names->clear();
  const Status status = readListPage(parcel, after, maxNames, names, more);
  if (status != STATUS_OK) names->clear();
  return status;
}

Status writeServeReply(const ServeReply& reply, Parcel* parcel) {
  return writeProcess(reply.process, parcel);
}

Status readServeReply(const Parcel& parcel, ServeReply* reply) {
  return readProcess(parcel, &reply->process) ? STATUS_OK : STATUS_BAD_MESSAGE;
}

Status writeReachRequest(const ReachRequest& request, Parcel* parcel) {
  const Status status = writeProcess(request.process, parcel);
  if (status != STATUS_OK || request.flags == 0) return status;
  return parcel->writeInt32(request.flags);
}

Status readReachRequest(const Parcel& parcel, ReachRequest* request) {
  if (!readProcess(parcel, &request->process)) return STATUS_BAD_VALUE;
  request->flags = 0;
  if (parcel.dataAvailable() > 0 && parcel.readInt32(&request->flags) != STATUS_OK) return STATUS_BAD_VALUE;
  return STATUS_OK;
}

Status writeWaitRequest(const WaitRequest& request, Parcel* parcel) {
  return parcel->writeString16(request.name);
}

Status readWaitRequest(const Parcel& parcel, WaitRequest* request) {
  if (parcel.readString16(&request->name) != STATUS_OK) return STATUS_BAD_VALUE;
  return isValidServiceName(request->name) ? STATUS_OK : STATUS_BAD_VALUE;
}

std::vector<uint8_t> encodeManagerRequest(uint32_t operation, const Parcel& request, uint32_t flags) {
  return encodeFrame(FrameKind::kTransaction, operation, flags, 0, request.data(), request.dataSize());
}

void writeConnectPayload(const CallerIdentity& caller, std::vector<uint8_t>* payload) {
  payload->clear();
  // The pid is cast to uint32, so -2 goes out as the bytes fe ff ff ff. Each word is written least
  // significant byte first, 12 bytes in all.
  for (const uint32_t word : {static_cast<uint32_t>(caller.pid), caller.uid, caller.gid}) {
    for (int shift = 0; shift < 32; shift += 8) payload->push_back(static_cast<uint8_t>(word >> shift));
  }
}

Status readConnectPayload(const uint8_t* payload, size_t size, CallerIdentity* caller) {
  // Only exactly 12 bytes are accepted; a longer payload is refused too.
  if (size != kConnectPayloadSize) return STATUS_BAD_MESSAGE;
  uint32_t words[3];
  for (size_t word = 0; word < 3; ++word) {
    const uint8_t* bytes = payload + word * 4;
    words[word] =
        uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  }
  // Casting back to int32 restores a negative pid such as -2.
  caller->pid = static_cast<int32_t>(words[0]);
  caller->uid = words[1];
  caller->gid = words[2];
  return STATUS_OK;
}

Status writePingRequest(Parcel*) { return STATUS_OK; }

Status readPingRequest(const Parcel&) { return STATUS_OK; }

}  // namespace tessil
