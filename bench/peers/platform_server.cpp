// platform_server [--ready-fd N]: the platform's echo server, a host program that registers "peers.echo" with
// the service manager at the platform's address. Codes: 1 echo, 2 sleep then echo, 3 the reply's bytes, 4 the
// region's descriptor.
#include <span>
#include <string>

#include "harness.h"
#include "platform_codes.h"
#include "tessil/quarn.h"
#include "tessil/service/host_program.h"

using namespace tessil;

namespace {

// Reads the int32 and then the string, and writes them back in that order; each step runs only
// while the previous one returned STATUS_OK, so the first failure is the status returned and the
// reply may hold part of the echo.
Status echo(const Parcel& request, Parcel* reply) {
  int32_t number = 0;
  String16 text;
  Status status = request.readInt32(&number);
  if (status == STATUS_OK) status = request.readString16(&text);
  if (status == STATUS_OK) status = reply->writeInt32(number);
  if (status == STATUS_OK) status = reply->writeString16(text);
  return status;
}

Status addServices(ServiceHost& host) {
  // The region and the reply bytes are made once, before registering, and captured by the handler,
  // so every transaction shares them; a region below zero fails with STATUS_NO_MEMORY before
  // anything is added to the host.
  const int region = peers::makeRegion();
  if (region < 0) return STATUS_NO_MEMORY;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(peers::replyBytes());
  const sp<IQuarn> service =
      sp<LocalService>::make(String16(peers::kPlatformDescriptor),
                             [region, bytes](uint32_t code, const Parcel& request, Parcel* reply) -> Status {
                               switch (code) {
                                 case peers::ECHO:
                                   return echo(request, reply);
                                 case peers::SLOW_ECHO:
                                   // SLOW_ECHO blocks the handling thread for kSlowMicroseconds,
                                   // then answers exactly as ECHO does.
                                   usleep(peers::kSlowMicroseconds);
                                   return echo(request, reply);
                                 case peers::BYTES:
                                   return reply->writeByteArray(bytes->data(), bytes->size());
                                 case peers::MEMORY:
                                   return reply->writeDupFileDescriptor(region);
                               }
                               // Any code other than the four in platform_codes.h gets
                               // STATUS_UNKNOWN_TRANSACTION and an empty reply.
                               return STATUS_UNKNOWN_TRANSACTION;
                             });
  return host.addService(String16(peers::kPlatformName), service);
}

}  // namespace

int main(int argc, char* argv[]) {
  return runHostProgram(
      argc, argv,
      {.name = "platform_server", .addServices = [](ServiceHost& host, std::span<char* const>, std::string*) {
         return addServices(host);
       }});
}
