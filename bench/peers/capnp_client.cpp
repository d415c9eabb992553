// capnp_client PATH MODE...: the Cap'n Proto client (harness.h has the modes), over the Unix-domain socket at
// PATH.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "echo.capnp.h"
#include "harness.h"
#include "unix_socket.h"

namespace {

class CapnpClient : public peers::Client {
 public:
  explicit CapnpClient(int connection)
      : io_(kj::setupAsyncIo()),
        stream_(
            io_.lowLevelProvider->wrapUnixSocketFd(connection, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP)),
        rpc_(*stream_, 1),
        echo_(rpc_.bootstrap().castAs<Echo>()) {}
  // The connection's members may throw as they go; a client that ends ends its process.
  ~CapnpClient() noexcept override {}

  bool echo() override {
    return guarded([&] {
      auto request = echo_.echoRequest();
      request.setNumber(peers::kNumber);
      request.setText(peers::kText);
      return echoed(request.send().wait(io_.waitScope));
    });
  }

  bool slowEcho() override {
    return guarded([&] {
      auto request = echo_.slowEchoRequest();
      request.setNumber(peers::kNumber);
      request.setText(peers::kText);
      return echoed(request.send().wait(io_.waitScope));
    });
  }

  bool bytes() override {
    return guarded([&] {
      const auto reply = echo_.bytesRequest().send().wait(io_.waitScope);
      const capnp::Data::Reader bytes = reply.getBytes();
      return peers::isReply(bytes.begin(), bytes.size());
    });
  }

  bool memory() override {
    return guarded([&] {
      const auto reply = echo_.memoryRequest().send().wait(io_.waitScope);
      // The descriptor belongs to the capability until it is dropped.
      const kj::Maybe<int> region = reply.getRegion().getFd().wait(io_.waitScope);
      KJ_IF_MAYBE (descriptor, region) {
        return peers::isRegion(*descriptor);
      }
      std::fprintf(stderr, "capnp_client: the region came without its descriptor\n");
      return false;
    });
  }

 private:
  template <typename Request>
  static bool echoed(const Request& reply) {
    return reply.getNumber() == peers::kNumber && reply.getText() == peers::kText;
  }

  // Runs a call; an exception from the connection or the server counts as a failed call.
  template <typename Call>
  bool guarded(Call call) {
    try {
      return call();
    } catch (const kj::Exception& exception) {
      std::fprintf(stderr, "capnp_client: %s\n", exception.getDescription().cStr());
      return false;
    }
  }

  kj::AsyncIoContext io_;
  kj::Own<kj::AsyncCapabilityStream> stream_;
  capnp::TwoPartyClient rpc_;
  Echo::Client echo_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return peers::clientMain(argc, argv, [](const std::string& path) -> std::unique_ptr<peers::Client> {
    const int connection = peers::connectTo(path);
    if (connection < 0) {
      std::fprintf(stderr, "capnp_client: cannot connect to %s\n", path.c_str());
      return nullptr;
    }
    return std::make_unique<CapnpClient>(connection);
  });
}
