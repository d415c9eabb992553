// raw_client PATH MODE...: the raw peer's client (harness.h has the modes).
#include "harness.h"
#include "raw_protocol.h"
#include "unix_socket.h"

namespace {

// Owns one connected socket, closed on destruction, and speaks raw_server's protocol: each mode
// sends one zero-padded kMessageSize request led by its opcode byte.
class RawClient : public peers::Client {
 public:
  explicit RawClient(int connection) : connection_(connection), reply_(peers::kReplyBytes) {}
  ~RawClient() override { close(connection_); }

  bool echo() override { return exchange('e'); }
  bool slowEcho() override { return exchange('s'); }

  bool bytes() override {
    uint8_t request[peers::kMessageSize] = {'b'};
    return write(connection_, request, sizeof request) == sizeof request &&
           peers::receiveAll(connection_, reply_.data(), reply_.size()) &&
           peers::isReply(reply_.data(), reply_.size());
  }

  bool memory() override {
    uint8_t request[peers::kMessageSize] = {'m'};
    if (write(connection_, request, sizeof request) != sizeof request) return false;
    // A failed receive gives -1; a received descriptor is closed after the check, so none pile up
    // over repeated calls.
    const int region = peers::receiveDescriptor(connection_);
    const bool same = peers::isRegion(region);
    if (region >= 0) close(region);
    return same;
  }

 private:
  bool exchange(uint8_t opcode) {
    uint8_t request[peers::kMessageSize] = {opcode};
    // The number goes at offset 4 and the text at offset 8; raw_server echoes all 64 bytes, so one
    // memcmp over the whole message checks opcode, number and text together.
    std::memcpy(request + 4, &peers::kNumber, sizeof peers::kNumber);
    std::memcpy(request + 8, peers::kText, sizeof peers::kText);
    uint8_t answer[peers::kMessageSize];
    return write(connection_, request, sizeof request) == sizeof request &&
           peers::receiveAll(connection_, answer, sizeof answer) &&
           std::memcmp(request, answer, sizeof answer) == 0;
  }

  int connection_;
  // Sized to kReplyBytes once and reused by bytes(), which fills all of it before isReply checks
  // it.
  std::vector<uint8_t> reply_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return peers::clientMain(argc, argv, [](const std::string& path) -> std::unique_ptr<peers::Client> {
    const int connection = peers::connectTo(path);
    if (connection < 0) {
      std::fprintf(stderr, "raw_client: cannot connect to %s\n", path.c_str());
      return nullptr;
    }
    return std::make_unique<RawClient>(connection);
  });
}
