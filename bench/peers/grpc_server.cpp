// grpc_server [--ready-fd N] PATH: the echo server with gRPC's synchronous server over the Unix-domain socket
// at PATH. gRPC cannot pass descriptors, so it has no Memory call.
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#include "harness.h"

namespace {

// The handlers read only bytes_, which is filled once at construction, so gRPC's synchronous
// server threads can run them concurrently without locking.
class EchoService final : public tessil::peers::Echo::Service {
 public:
  EchoService() {
    const std::vector<uint8_t> bytes = peers::replyBytes();
    // The reply bytes are held as a std::string because that is what the proto bytes setter takes.
    bytes_.assign(bytes.begin(), bytes.end());
  }

  // The whole request message is copied into the reply, so number and text come back unchanged.
  grpc::Status Echo(grpc::ServerContext*, const tessil::peers::EchoMessage* request,
                    tessil::peers::EchoMessage* reply) override {
    *reply = *request;
    return grpc::Status::OK;
  }

  grpc::Status SlowEcho(grpc::ServerContext* context, const tessil::peers::EchoMessage* request,
                        tessil::peers::EchoMessage* reply) override {
    // The 1000 µs sleep blocks the serving thread before the plain echo runs.
    usleep(peers::kSlowMicroseconds);
    return Echo(context, request, reply);
  }

  grpc::Status Bytes(grpc::ServerContext*, const tessil::peers::Empty*, tessil::peers::Blob* reply) override {
    reply->set_bytes(bytes_);
    return grpc::Status::OK;
  }

 private:
  std::string bytes_;
};

}  // namespace

int main(int argc, char* argv[]) {
  const int ready = peers::takeReadyFd(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: grpc_server [--ready-fd N] PATH\n");
    return 2;
  }
  EchoService service;
  grpc::ServerBuilder builder;
  // The "unix:" prefix makes gRPC listen on a Unix-domain socket at PATH.
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) peers::fail(argv[0], "cannot listen");
  // Readiness is announced only after BuildAndStart succeeded, so the driver never connects before
  // the server listens.
  peers::announceReady(ready);
  // Wait blocks the main thread while gRPC's own threads serve calls.
  server->Wait();
  return 0;
}
