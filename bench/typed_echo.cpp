/*
 * Serves the same echo on one transaction code in two forms, a LocalService whose lambda reads and
 * writes the parcel by hand and a GeneratedEcho on bench::IEchoService, with a caller for each
 * that sends 5 and "hello" and returns STATUS_OK only when both come back unchanged. The
 * hand-written pair frames the reply as a record (beginRecord and endRecord on the server,
 * readRecordSize on the client), so callHandWritten also checks that reading ends exactly at the
 * record's end.
 */
#include "typed_echo.h"

#include <utility>

using namespace tessil;

namespace typed_echo {
namespace {

constexpr uint32_t kEchoCode = 1;

// A function-local static built on first use, so the callers do not construct the string on every
// call.
const String16& hello() {
  static const String16 text(u"hello");
  return text;
}

class GeneratedEcho : public bench::IEchoService {
 public:
  Result<bench::Echoed> echo(TransactionContext&, int32_t number, String16 text) override {
    return bench::Echoed{number, std::move(text)};
  }
};

}  // namespace

sp<IQuarn> makeHandWrittenService() {
  return sp<LocalService>::make(
      bench::IEchoProxy::descriptor(), [](uint32_t code, const Parcel& request, Parcel* reply) -> Status {
        if (code != kEchoCode) return STATUS_UNKNOWN_TRANSACTION;
        if (!request.enforceInterface(bench::IEchoProxy::descriptor())) return STATUS_BAD_INTERFACE;
        int32_t number = 0;
        String16 text;
        // Bytes left after the string also count as a bad value, so a request with extra data is
        // rejected.
        if (request.readInt32(&number) != STATUS_OK || request.readString16(&text) != STATUS_OK ||
            request.dataAvailable() != 0)
          return STATUS_BAD_VALUE;
        const size_t start = reply->beginRecord();
        Status status = reply->writeInt32(number);
        if (status == STATUS_OK) status = reply->writeString16(text);
        return status == STATUS_OK ? reply->endRecord(start) : status;
      });
}

sp<IQuarn> makeGeneratedService() { return sp<GeneratedEcho>::make(); }

Status callHandWritten(const sp<IQuarn>& service) {
  Parcel request, reply;
  (void)request.writeInterfaceToken(bench::IEchoProxy::descriptor());
  (void)request.writeInt32(5);
  (void)request.writeString16(hello());
  const Status status = service->sendTransaction(kEchoCode, request, &reply, 0);
  if (status != STATUS_OK) return status;
  size_t end = 0;
  int32_t number = 0;
  String16 text;
  if (reply.readRecordSize(&end) != STATUS_OK || reply.readInt32(&number) != STATUS_OK ||
      reply.readString16(&text) != STATUS_OK || reply.dataPosition() != end || reply.dataAvailable() != 0)
    return STATUS_BAD_MESSAGE;
  return number == 5 && text == hello() ? STATUS_OK : STATUS_BAD_VALUE;
}

Status callGenerated(const bench::IEchoProxy& proxy) {
  const Result<bench::Echoed> result = proxy.echo(5, hello());
  if (!result.ok()) return result.status();
  return result->number == 5 && result->text == hello() ? STATUS_OK : STATUS_BAD_VALUE;
}

}  // namespace typed_echo
