// Feeds requests to the service base class that tessil-interface generates for everything.tsi, whose handlers
// touch every value they are given. The request (generated_service_input.h) has a code among the interface's
// and others, its token or another or none, arbitrary argument bytes and a few descriptors. Traps when a
// descriptor outlives the input, when the handlers get more than the request could hold (each value counted
// at the fewest bytes it takes on the wire), when one allocation passes what the request's size allows (so a
// list count is checked before anything is allocated), or when a non-nullable argument arrives empty.

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "everything_interface.h"
#include "generated_service_input.h"
#include "stand_in_objects.h"
#include "tessil/parcel/service_error.h"

namespace {

using namespace tessil;
using namespace tessil::fuzz;
namespace input = generated_service_input;

// The largest allocation made while a request is served; the hooks run on every thread, but only the serving
// one allocates while `watching` is set.
bool watching = false;
size_t largestAllocation = 0;

void noteAllocation(const volatile void*, size_t size) {
  if (watching) largestAllocation = std::max(largestAllocation, size);
}
void noteFree(const volatile void*) {}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The fewest bytes the values touched take in a request: a record's fields that hold their defaults may not
// have come at all, so they count only what they differ by.
struct Touched {
  size_t bytes = 0;
  uint64_t digest = 0;

  void mix(uint64_t value, size_t size) {
    bytes += size;
    digest = digest * 1099511628211u ^ value;
  }
  void add(bool value) { mix(value, 4); }
  void add(int32_t value) { mix(static_cast<uint32_t>(value), 4); }
  void add(uint32_t value) { mix(value, 4); }
  void add(int64_t value) { mix(static_cast<uint64_t>(value), 8); }
  void add(uint64_t value) { mix(value, 8); }
  void add(double value) { mix(std::bit_cast<uint64_t>(value), 8); }
  void add(Shade value) {
    require(value == Shade::DARK || value == Shade::LIGHT || value == Shade::NEGATIVE);
    mix(static_cast<uint32_t>(value), 4);
  }
  void add(const String16& text) {
    mix(text.size(), 4);
    for (size_t at = 0; at < text.size(); ++at) mix(text[at], 2);
  }
  void add(const std::string& text) {
    mix(text.size(), 4);
    for (char unit : text) mix(static_cast<uint8_t>(unit), 1);
  }
  void add(const std::vector<uint8_t>& raw) {
    mix(raw.size(), 4);
    for (uint8_t byte : raw) mix(byte, 1);
  }
  // A descriptor the handler holds must be open. A null one, of a nullable descriptor, took one int32.
  void add(const UniqueFd& descriptor) {
    if (descriptor.valid()) require(::fcntl(descriptor.get(), F_GETFD) != -1);
    mix(static_cast<uint32_t>(descriptor.get()), descriptor.valid() ? 8 : 4);
  }
  // A listener is called: what it holds must be an object that answers. A null one took one int32 at least.
  void add(const IListenerProxy& listener) {
    if (listener) require(listener.heard(1).ok());
    mix(static_cast<bool>(listener), listener ? 8 : 4);
  }
  template <class T>
  void add(const std::optional<T>& value) {
    mix(value.has_value(), 4);
    if (value) add(*value);
  }
  template <class T>
  void add(const std::vector<T>& values) {
    mix(values.size(), 4);
    for (const auto& value : values) add(static_cast<const T&>(value));
  }
  template <class T>
  void field(const T& value, const T& standard) {
    Touched alone, byDefault;
    alone.add(value);
    byDefault.add(standard);
    digest ^= alone.digest;
    bytes += alone.bytes - std::min(alone.bytes, byDefault.bytes);
  }
  void add(const Inner& inner) {
    static const Inner standard;
    mix(0, 4);
    field(inner.number, standard.number);
    field(inner.note, standard.note);
  }
  void add(const Everything& value) {
    static const Everything standard;
    mix(0, 4);
    field(value.flag, standard.flag);
    field(value.small, standard.small);
    field(value.unsigned32, standard.unsigned32);
    field(value.big, standard.big);
    field(value.unsigned64, standard.unsigned64);
    field(value.ratio, standard.ratio);
    field(value.wide, standard.wide);
    field(value.narrow, standard.narrow);
    field(value.raw, standard.raw);
    field(value.shade, standard.shade);
    field(value.maybeShade, standard.maybeShade);
    field(value.file, standard.file);
    field(value.maybeFile, standard.maybeFile);
    field(value.listener, standard.listener);
    field(value.inner, standard.inner);
    field(value.maybeInner, standard.maybeInner);
    field(value.maybeWide, standard.maybeWide);
    field(value.maybeNarrow, standard.maybeNarrow);
    field(value.maybeRaw, standard.maybeRaw);
    field(value.inners, standard.inners);
    field(value.nested, standard.nested);
    field(value.files, standard.files);
    field(value.listeners, standard.listeners);
    field(value.wides, standard.wides);
    field(value.shades, standard.shades);
    field(value.flags, standard.flags);
    field(value.ratios, standard.ratios);
  }
};

// Touches every argument and checks that they fit in the request; echoes what it can.
class Everywhere : public IEverythingService {
 public:
  size_t requestSize = 0;

  Result<Everything> all(TransactionContext&, Everything everything) override {
    touch(everything);
    return std::move(everything);
  }
  Result<std::optional<std::vector<Everything>>> maybe(TransactionContext&,
                                                       std::optional<Everything> everything,
                                                       std::vector<Everything> many) override {
    touch(everything, many);
    if (!everything) return std::optional<std::vector<Everything>>();
    return std::optional(std::move(many));
  }
  Result<Shade> scalars(TransactionContext&, bool flag, int32_t small, uint32_t unsigned32, int64_t big,
                        uint64_t unsigned64, double ratio, Shade shade) override {
    touch(flag, small, unsigned32, big, unsigned64, ratio, shade);
    return shade;
  }
  Result<std::string> texts(TransactionContext&, String16 wide, std::string narrow, std::vector<uint8_t> raw,
                            std::optional<String16> maybeWide,
                            std::optional<std::string> maybeNarrow) override {
    touch(wide, narrow, raw, maybeWide, maybeNarrow);
    if (narrow.empty()) return serviceError(IEverythingErrors::REFUSED, "nothing to give back");
    return std::move(narrow);
  }
  Result<UniqueFd> descriptors(TransactionContext&, UniqueFd file, UniqueFd maybeFile,
                               std::vector<UniqueFd> files) override {
    require(file.valid());
    for (const UniqueFd& each : files) require(each.valid());
    touch(file, maybeFile, files);
    return std::move(maybeFile);
  }
  Result<IListenerProxy> objects(TransactionContext&, IListenerProxy listener, IListenerProxy maybeListener,
                                 std::vector<IListenerProxy> listeners) override {
    require(static_cast<bool>(listener));
    touch(listener, maybeListener, listeners);
    return maybeListener;
  }
  Result<void> told(TransactionContext&, std::vector<std::vector<std::string>> words,
                    std::vector<uint64_t> numbers) override {
    touch(words, numbers);
    return {};
  }
  Result<void> nothing(TransactionContext&) override { return STATUS_PERMISSION_DENIED; }
  Result<int64_t> last(TransactionContext&, int64_t value) override {
    touch(value);
    return value;
  }

 private:
  template <class... Values>
  void touch(const Values&... values) {
    Touched touched;
    (touched.add(values), ...);
    require(touched.bytes <= requestSize);
  }
};

size_t openDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  require(folder != nullptr);
  size_t count = 0;
  while (::readdir(folder) != nullptr) ++count;
  ::closedir(folder);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < input::kHeaderSize) return 0;
  const uint8_t setup = data[0];
  const uint32_t code = input::kCodes[data[1] % std::size(input::kCodes)];
  const size_t descriptorsBefore = openDescriptors();
  {
    static const sp<Everywhere> service = sp<Everywhere>::make();
    Parcel token;
    const uint8_t tokenKind = (setup >> input::kTokenShift) & 3;
    if (tokenKind == input::kOtherToken) (void)token.writeInterfaceToken(IListenerProxy::descriptor());
    if (tokenKind != input::kOtherToken && tokenKind != input::kNoToken)
      (void)token.writeInterfaceToken(IEverythingService::interfaceDescriptor());
    std::vector<uint8_t> bytes(token.data(), token.data() + token.dataSize());
    bytes.insert(bytes.end(), data + input::kHeaderSize, data + size);
    Parcel request(bytes.data(), bytes.size());
    std::vector<UniqueFd> descriptors;
    for (int i = 0; i < (setup & input::kDescriptorMask); ++i) {
      descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      require(descriptors.back().valid());
    }
    request.adoptDescriptors(std::move(descriptors));
    if ((setup & input::kResolver) != 0)
      request.setObjectResolver(sp<StubResolver>::make((setup & input::kResolverFails) != 0));

    // A list may reserve room for as many of its largest elements as the request could hold at 4 bytes each
    // (the reply, echoing them with their defaults, twice that); anything more was allocated before its count
    // was checked.
    const size_t allowed = 64 * 1024 + request.dataSize() / 4 * sizeof(Everything) * 2;
    service->requestSize = request.dataSize();
    TransactionContext context(thisProcessAsCaller(), 0);
    Parcel reply;
    largestAllocation = 0;
    watching = true;
    const Status status = service->handleTransaction(context, code, request, &reply);
    watching = false;
    require(largestAllocation <= allowed);
    // A failure that is no service error goes back with an empty reply.
    if (status != STATUS_OK && status != STATUS_SERVICE_ERROR) require(reply.dataSize() == 0);
    if (status == STATUS_SERVICE_ERROR) {
      CallError error;
      require(readServiceError(reply, &error) == STATUS_OK && error.code == IEverythingErrors::REFUSED);
    }
  }
  require(openDescriptors() == descriptorsBefore);
  return 0;
}
