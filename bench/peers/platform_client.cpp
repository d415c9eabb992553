// platform_client MANAGER MODE...: the platform's client (harness.h has the modes). MANAGER is the service
// manager's address; the client finds "peers.echo" through defaultServiceManager() as any program does.
#include <cstdlib>

#include "harness.h"
#include "platform_codes.h"
#include "tessil/quarn.h"

using namespace tessil;

namespace {

// This is 10 seconds: how long main's waitForService waits for "peers.echo" to appear.
constexpr long long kPatienceMilliseconds = 10'000;

// Every call sends one transaction with a code from platform_codes.h and flags 0, then reads the
// reply parcel in the order the server writes it; any failed step makes the call return false.
class PlatformClient : public peers::Client {
 public:
  explicit PlatformClient(sp<IQuarn> service) : service_(std::move(service)) {}

  bool echo() override { return echoThrough(peers::ECHO); }
  bool slowEcho() override { return echoThrough(peers::SLOW_ECHO); }

  bool bytes() override {
    Parcel request, reply;
    // The byte array is read into the member bytes_ and then has to be exactly kReplyBytes long
    // and sum to the reply's total.
    return call(peers::BYTES, request, &reply) && reply.readByteArray(&bytes_) == STATUS_OK &&
           peers::isReply(bytes_.data(), bytes_.size());
  }

  bool memory() override {
    Parcel request, reply;
    UniqueFd region;
    // isRegion maps and checks the received descriptor but leaves it with region.
    return call(peers::MEMORY, request, &reply) && reply.readFileDescriptor(&region) == STATUS_OK &&
           peers::isRegion(region.get());
  }

 private:
  bool echoThrough(uint32_t code) {
    // The request is an int32 followed by a String16, and the reply is read back in that same
    // order; the write statuses are discarded.
    Parcel request, reply;
    (void)request.writeInt32(peers::kNumber);
    (void)request.writeString16(String16(peers::kText));
    int32_t number = 0;
    String16 text;
    return call(code, request, &reply) && reply.readInt32(&number) == STATUS_OK &&
           reply.readString16(&text) == STATUS_OK && number == peers::kNumber &&
           text == String16(peers::kText);
  }

  bool call(uint32_t code, const Parcel& request, Parcel* reply) {
    // A status other than STATUS_OK is described on standard error before the caller's && skips
    // the reply reads.
    const Status status = service_->sendTransaction(code, request, reply, 0);
    if (status != STATUS_OK) std::fprintf(stderr, "platform_client: %s\n", statusDescription(status));
    return status == STATUS_OK;
  }

  sp<IQuarn> service_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return peers::clientMain(argc, argv, [](const std::string& manager) -> std::unique_ptr<peers::Client> {
    // The MANAGER argument is placed in the environment, overwriting any inherited value, before
    // defaultServiceManager() is asked for the directory.
    setenv("TESSIL_SERVICE_MANAGER", manager.c_str(), 1);
    const sp<IServiceDirectory> directory = defaultServiceManager();
    sp<IQuarn> service;
    // A missing directory is turned into STATUS_NO_SERVICE_MANAGER, so both failures go through
    // the same message and a null return, which ends the client with status 1.
    const Status status = directory == nullptr ? STATUS_NO_SERVICE_MANAGER
                                               : directory->waitForService(String16(peers::kPlatformName),
                                                                           kPatienceMilliseconds, &service);
    if (status != STATUS_OK) {
      std::fprintf(stderr, "platform_client: cannot find %s: %s\n", peers::kPlatformName,
                   statusDescription(status));
      return nullptr;
    }
    return std::make_unique<PlatformClient>(service);
  });
}
