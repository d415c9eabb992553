// capnp_server [--ready-fd N] PATH: the echo server with Cap'n Proto RPC over the Unix-domain socket at PATH,
// one thread and one event loop for every connection, one descriptor allowed in each message.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "echo.capnp.h"
#include "harness.h"

namespace {

// Hands the region's descriptor to whoever receives this capability; the server keeps the descriptor.
class RegionImpl final : public Region::Server {
 public:
  explicit RegionImpl(int region) : region_(region) {}
  kj::Maybe<int> getFd() override { return region_; }

 private:
  int region_;
};

class EchoImpl final : public Echo::Server {
 public:
  EchoImpl(int region, const std::vector<uint8_t>& bytes) : region_(region), bytes_(bytes) {}

  kj::Promise<void> echo(EchoContext context) override {
    const auto request = context.getParams();
    auto reply = context.getResults();
    reply.setNumber(request.getNumber());
    reply.setText(request.getText());
    return kj::READY_NOW;
  }

  kj::Promise<void> slowEcho(SlowEchoContext context) override {
    usleep(peers::kSlowMicroseconds);
    const auto request = context.getParams();
    auto reply = context.getResults();
    reply.setNumber(request.getNumber());
    reply.setText(request.getText());
    return kj::READY_NOW;
  }

  kj::Promise<void> bytes(BytesContext context) override {
    context.getResults().setBytes(kj::arrayPtr(bytes_.data(), bytes_.size()));
    return kj::READY_NOW;
  }

  kj::Promise<void> memory(MemoryContext context) override {
    context.getResults().setRegion(kj::heap<RegionImpl>(region_));
    return kj::READY_NOW;
  }

 private:
  int region_;
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

int main(int argc, char* argv[]) {
  const int ready = peers::takeReadyFd(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: capnp_server [--ready-fd N] PATH\n");
    return 2;
  }
  const int region = peers::makeRegion();
  const std::vector<uint8_t> bytes = peers::replyBytes();
  if (region < 0) peers::fail(argv[0], "cannot make the region");
  kj::AsyncIoContext io = kj::setupAsyncIo();
  capnp::TwoPartyServer server(kj::heap<EchoImpl>(region, bytes));
  kj::Own<kj::NetworkAddress> address =
      io.provider->getNetwork().parseAddress(kj::str("unix:", argv[1])).wait(io.waitScope);
  kj::Own<kj::ConnectionReceiver> listener = address->listen();
  peers::announceReady(ready);
  server.listenCapStreamReceiver(*listener, 1).wait(io.waitScope);
  return 1;
}
