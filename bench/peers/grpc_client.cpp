// grpc_client PATH MODE...: the gRPC client (harness.h has the modes), over the Unix-domain socket at PATH.
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#include "harness.h"

namespace {

// Each call blocks on the generated stub and returns true only when the status is OK and the
// answer matches; every failure is reported on standard error first.
class GrpcClient : public peers::Client {
 public:
  explicit GrpcClient(std::unique_ptr<tessil::peers::Echo::Stub> stub) : stub_(std::move(stub)) {}

  // Both echoes share echoThrough and differ only in the stub method they pass, so they send the
  // same request and run the same checks.
  bool echo() override { return echoThrough(&tessil::peers::Echo::Stub::Echo); }
  bool slowEcho() override { return echoThrough(&tessil::peers::Echo::Stub::SlowEcho); }

  bool bytes() override {
    grpc::ClientContext context;
    tessil::peers::Blob reply;
    // The && skips the check when the call failed; the proto bytes field arrives as a std::string,
    // so its chars are read as uint8_t, and isReply wants exactly 1,048,572 bytes.
    return succeeded(stub_->Bytes(&context, tessil::peers::Empty(), &reply)) &&
           peers::isReply(reinterpret_cast<const uint8_t*>(reply.bytes().data()), reply.bytes().size());
  }

  // This always returns false, so clientMain's memory mode fails on its first untimed call.
  bool memory() override {
    std::fprintf(stderr, "grpc_client: gRPC cannot pass descriptors\n");
    return false;
  }

 private:
  using Method = grpc::Status (tessil::peers::Echo::Stub::*)(grpc::ClientContext*,
                                                             const tessil::peers::EchoMessage&,
                                                             tessil::peers::EchoMessage*);

  bool echoThrough(Method method) {
    // A fresh ClientContext per call, since gRPC does not allow a context to be reused across
    // calls.
    grpc::ClientContext context;
    tessil::peers::EchoMessage request, reply;
    request.set_number(peers::kNumber);
    request.set_text(peers::kText);
    return succeeded((stub_.get()->*method)(&context, request, &reply)) && reply.number() == peers::kNumber &&
           reply.text() == peers::kText;
  }

  static bool succeeded(const grpc::Status& status) {
    // Only the failing status is printed; the caller's && then skips the answer checks.
    if (!status.ok()) std::fprintf(stderr, "grpc_client: %s\n", status.error_message().c_str());
    return status.ok();
  }

  std::unique_ptr<tessil::peers::Echo::Stub> stub_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return peers::clientMain(argc, argv, [](const std::string& path) -> std::unique_ptr<peers::Client> {
    grpc::ChannelArguments arguments;
    // The reply of 1 MiB is within gRPC's default limit of 4 MiB; a channel of its own for every process.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments);
    // This waits up to 10 seconds for the channel to become ready; null makes clientMain or
    // loadChild end with status 1.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "grpc_client: cannot connect to %s\n", path.c_str());
      return nullptr;
    }
    return std::make_unique<GrpcClient>(tessil::peers::Echo::NewStub(channel));
  });
}
