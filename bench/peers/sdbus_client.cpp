// sdbus_client ADDRESS MODE...: the sd-bus client (harness.h has the modes). An ADDRESS of the form
// "bus:unix:path=..." reaches the server through the bus daemon there, by its name; any other
// ("unix:path=...") reaches it peer to peer.
#include <systemd/sd-bus.h>

#include "harness.h"
#include "sdbus_names.h"

namespace {

// Owns one started sd-bus connection, flushed and closed on destruction, and a destination that is
// the server's well-known name through the bus daemon or null peer to peer.
class SdBusClient : public peers::Client {
 public:
  SdBusClient(sd_bus* bus, const char* destination) : bus_(bus), destination_(destination) {}
  ~SdBusClient() override { sd_bus_flush_close_unref(bus_); }

  bool echo() override { return echoThrough("Echo"); }
  bool slowEcho() override { return echoThrough("SlowEcho"); }

  bool bytes() override {
    sd_bus_message* reply = call("Bytes");
    const void* data = nullptr;
    size_t size = 0;
    // The array points into the reply message, so isReply runs on it before the reply is
    // unreferenced.
    const bool same = reply != nullptr && sd_bus_message_read_array(reply, 'y', &data, &size) >= 0 &&
                      peers::isReply(static_cast<const uint8_t*>(data), size);
    sd_bus_message_unref(reply);
    return same;
  }

  bool memory() override {
    sd_bus_message* reply = call("Memory");
    int region = -1;
    // The descriptor belongs to the reply until it is freed.
    const bool same =
        reply != nullptr && sd_bus_message_read(reply, "h", &region) >= 0 && peers::isRegion(region);
    sd_bus_message_unref(reply);
    return same;
  }

 private:
  // Sends kNumber and kText as "is" and expects both back unchanged; text points into the reply,
  // so strcmp runs before the unref.
  bool echoThrough(const char* method) {
    sd_bus_message* reply = call(method, true);
    int32_t number = 0;
    const char* text = nullptr;
    const bool same = reply != nullptr && sd_bus_message_read(reply, "is", &number, &text) >= 0 &&
                      number == peers::kNumber && std::strcmp(text, peers::kText) == 0;
    sd_bus_message_unref(reply);
    return same;
  }

  // The reply, or null after a message.
  sd_bus_message* call(const char* method, bool withRequest = false) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Echo and SlowEcho carry the (is) arguments; Bytes and Memory take none, so their signature
    // is empty.
    const int result = withRequest
                           ? sd_bus_call_method(bus_, destination_, peers::kSdBusPath, peers::kSdBusInterface,
                                                method, &error, &reply, "is", peers::kNumber, peers::kText)
                           : sd_bus_call_method(bus_, destination_, peers::kSdBusPath, peers::kSdBusInterface,
                                                method, &error, &reply, "");
    // The error's own message is printed when the peer sent one, otherwise strerror of the negated
    // result; the error is freed before null is returned.
    if (result < 0) {
      std::fprintf(stderr, "sdbus_client: %s: %s\n", method,
                   error.message != nullptr ? error.message : strerror(-result));
      sd_bus_error_free(&error);
      return nullptr;
    }
    return reply;
  }

  sd_bus* bus_;
  const char* destination_;
};

}  // namespace

int main(int argc, char* argv[]) {
  return peers::clientMain(argc, argv, [](const std::string& given) -> std::unique_ptr<peers::Client> {
    // A "bus:" prefix, matched by rfind at position 0, selects the daemon route and is stripped:
    // "bus:unix:path=P" becomes "unix:path=P" with bus-client mode on.
    const bool throughBus = given.rfind("bus:", 0) == 0;
    const std::string address = throughBus ? given.substr(4) : given;
    sd_bus* bus = nullptr;
    // Descriptor passing is negotiated before start, since Memory's reply carries a handle; the
    // first failing step skips the rest.
    const bool started = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                         sd_bus_set_bus_client(bus, throughBus) >= 0 && sd_bus_negotiate_fds(bus, 1) >= 0 &&
                         sd_bus_start(bus) >= 0;
    if (!started) {
      std::fprintf(stderr, "sdbus_client: cannot connect to %s\n", address.c_str());
      sd_bus_unref(bus);
      return nullptr;
    }
    // Peer to peer there is no daemon to route by name, so the destination is null.
    return std::make_unique<SdBusClient>(bus, throughBus ? peers::kSdBusName : nullptr);
  });
}
