// sdbus_server [--ready-fd N] listen PATH | bus ADDRESS: the echo server with sd-bus, on one thread with an
// sd-event loop. `listen` serves peer to peer: every connection to the socket at PATH is a bus of its own in
// server mode. `bus` connects to the bus daemon at ADDRESS and takes the name kSdBusName. Object kSdBusPath,
// interface kSdBusInterface: Echo(is) -> (is), SlowEcho(is) -> (is), Bytes() -> (ay), Memory() -> (h).
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <systemd/sd-id128.h>

#include "harness.h"
#include "sdbus_names.h"
#include "unix_socket.h"

namespace {

int region = -1;
const std::vector<uint8_t>* reply = nullptr;
sd_event* loop = nullptr;

int echo(sd_bus_message* message, void*, sd_bus_error*) {
  int32_t number;
  const char* text;
  const int read = sd_bus_message_read(message, "is", &number, &text);
  if (read < 0) return read;
  return sd_bus_reply_method_return(message, "is", number, text);
}

int slowEcho(sd_bus_message* message, void* data, sd_bus_error* error) {
  usleep(peers::kSlowMicroseconds);
  return echo(message, data, error);
}

int bytes(sd_bus_message* message, void*, sd_bus_error*) {
  sd_bus_message* answer = nullptr;
  int result = sd_bus_message_new_method_return(message, &answer);
  if (result >= 0) result = sd_bus_message_append_array(answer, 'y', reply->data(), reply->size());
  if (result >= 0) result = sd_bus_send(nullptr, answer, nullptr);
  sd_bus_message_unref(answer);
  return result;
}

int memory(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "h", region);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "is", "is", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SlowEcho", "is", "is", slowEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Bytes", "", "ay", bytes, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Memory", "", "h", memory, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A peer that hangs up ends its bus. sd_bus_process holds a reference to the bus while it dispatches, so the
// bus is freed, and detached from the loop, once this returns.
int dropOnDisconnect(sd_bus_message* message, void*, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected"))
    sd_bus_unref(sd_bus_message_get_bus(message));
  return 0;
}

// Makes `bus` serve the object and attaches it to the loop; false when it cannot.
bool serveOn(sd_bus* bus) {
  return sd_bus_add_object_vtable(bus, nullptr, peers::kSdBusPath, peers::kSdBusInterface, kVtable,
                                  nullptr) >= 0 &&
         sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL) >= 0;
}

int accepted(sd_event_source*, int listener, uint32_t, void*) {
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (connection < 0) return 0;
  sd_bus* bus = nullptr;
  sd_id128_t id;
  bool started = sd_bus_new(&bus) >= 0 && sd_bus_set_fd(bus, connection, connection) >= 0 &&
                 sd_id128_randomize(&id) >= 0 && sd_bus_set_server(bus, 1, id) >= 0 &&
                 sd_bus_negotiate_fds(bus, 1) >= 0 &&
                 sd_bus_add_filter(bus, nullptr, dropOnDisconnect, nullptr) >= 0 && sd_bus_start(bus) >= 0 &&
                 serveOn(bus);
  if (!started) {
    std::fprintf(stderr, "sdbus_server: cannot serve a connection\n");
    if (bus != nullptr)
      sd_bus_flush_close_unref(bus);
    else
      close(connection);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int ready = peers::takeReadyFd(&argc, &argv);
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "listen" && mode != "bus") {
    std::fprintf(stderr, "usage: sdbus_server [--ready-fd N] listen PATH | bus ADDRESS\n");
    return 2;
  }
  region = peers::makeRegion();
  const std::vector<uint8_t> bytesOfReply = peers::replyBytes();
  reply = &bytesOfReply;
  if (region < 0 || sd_event_new(&loop) < 0) peers::fail(argv[0], "cannot start");
  if (mode == "listen") {
    const int listener = peers::listenAt(argv[2]);
    if (listener < 0 || sd_event_add_io(loop, nullptr, listener, EPOLLIN, accepted, nullptr) < 0)
      peers::fail(argv[0], "cannot listen");
  } else {
    sd_bus* bus = nullptr;
    const bool connected = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, argv[2]) >= 0 &&
                           sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_negotiate_fds(bus, 1) >= 0 &&
                           sd_bus_start(bus) >= 0 && serveOn(bus) &&
                           sd_bus_request_name(bus, peers::kSdBusName, 0) >= 0;
    if (!connected) peers::fail(argv[0], std::string("cannot serve on the bus at ") + argv[2]);
  }
  peers::announceReady(ready);
  return sd_event_loop(loop) < 0 ? 1 : 0;
}
