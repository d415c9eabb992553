// The service manager's request handling, in process: a fresh daemon for each input, with one connection
// that has registered a service and one more; the input's reads go to either as its control bytes choose.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessil/ipc/manager_protocol.h"
#include "tessil/parcel/parcel.h"
#include "tessil/servicemanager/service_manager.h"
#include "tessil/transport/socket.h"

namespace {

// One folder for the whole run: each daemon binds there and removes its socket when it goes.
const std::string& address() {
  static const std::string path = [] {
    char folder[] = "/tmp/tessil-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) abort();
    return std::string(folder) + "/servicemanager";
  }();
  return path;
}

std::vector<uint8_t> registration() {
  tessil::Parcel request;
  if (tessil::writeRegisterRequest({tessil::String16("svc"), 0}, &request) != tessil::STATUS_OK) abort();
  return tessil::encodeManagerRequest(tessil::MANAGER_REGISTER_SERVICE, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessil;
  std::unique_ptr<ServiceManager> manager;
  if (ServiceManager::open(address(), &manager) != STATUS_OK) abort();
  UniqueFd ends[2][2];
  uint64_t ids[2];
  for (int i = 0; i < 2; ++i) {
    if (makeSocketPair(&ends[i][0], &ends[i][1]) != STATUS_OK) abort();
    if (manager->adopt(std::move(ends[i][0]), ::getuid(), &ids[i]) != STATUS_OK) abort();
  }
  static const std::vector<uint8_t> registering = registration();
  bool open[2] = {manager->feed(ids[0], registering.data(), registering.size()), true};
  size_t at = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    const size_t count = std::min<size_t>((control & 0x7F) + 1, size - at);
    const int target = control >> 7;
    if (open[target]) open[target] = manager->feed(ids[target], data + at, count);
    at += count;
  }
  return 0;
}
