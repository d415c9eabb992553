/*
 * Builds three in-process sample services and registers them with a ServiceHost. Echo copies each
 * request's bytes into the reply, settings keeps a bounded string map behind a mutex, and launcher
 * decodes an intent record and answers with a one-line description of it. The settings and
 * launcher handlers check the interface token before reading anything, and every failure returns a
 * status without writing to the reply, so a failed call leaves the reply empty.
 */
#include "samples/samples.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessil::samples {

namespace {

const String16 kEchoDescriptor("tessil.sample.IEcho");
const String16 kSettingsDescriptor("tessil.sample.ISettings");
const String16 kLauncherDescriptor("tessil.sample.ILauncher");

// Any read failure, including a null string, becomes STATUS_BAD_VALUE; a string of 4097 units
// reads fine but is then refused as one past kMaxSettingLength.
Status readBoundedString(const Parcel& request, String16* text) {
  const Status status = request.readString16(text);
  if (status != STATUS_OK) return STATUS_BAD_VALUE;
  return text->size() <= kMaxSettingLength ? STATUS_OK : STATUS_BAD_VALUE;
}

// The store is the handler's own state, shared by the copies of the handler. Transactions to the service run
// at once on the serving threads, so every one takes the lock; none waits for anything while it holds it.
class SettingsHandler {
 public:
  Status operator()(uint32_t code, const Parcel& request, Parcel* reply) {
    if (!request.enforceInterface(kSettingsDescriptor)) return STATUS_BAD_INTERFACE;
    String16 key, value;
    // Taken before the switch and held until the reply is written, so a PUT's lookup, cap check
    // and insert act as one step against other threads.
    std::lock_guard guard(store_->lock);
    std::map<String16, String16>& entries = store_->entries;
    switch (code) {
      case SETTINGS_GET: {
        if (readBoundedString(request, &key) != STATUS_OK) return STATUS_BAD_VALUE;
        const auto found = entries.find(key);
        if (found == entries.end()) return STATUS_NAME_NOT_FOUND;
        return reply->writeString16(found->second);
      }
      case SETTINGS_PUT: {
        if (readBoundedString(request, &key) != STATUS_OK ||
            readBoundedString(request, &value) != STATUS_OK) {
          return STATUS_BAD_VALUE;
        }
        // A replaced key does not grow the map, so the cap is checked only for new keys: with 1024
        // entries, a PUT of a present key still succeeds and a PUT of a new key gets
        // STATUS_NO_MEMORY.
        const auto found = entries.find(key);
        if (found != entries.end()) {
          found->second = std::move(value);
        } else if (entries.size() >= kMaxSettings) {
          return STATUS_NO_MEMORY;
        } else {
          entries.emplace(std::move(key), std::move(value));
        }
        return reply->writeInt32(static_cast<int32_t>(entries.size()));
      }
      case SETTINGS_REMOVE:
        if (readBoundedString(request, &key) != STATUS_OK) return STATUS_BAD_VALUE;
        return reply->writeInt32(entries.erase(key) != 0 ? 1 : 0);
      case SETTINGS_COUNT:
        return reply->writeInt32(static_cast<int32_t>(entries.size()));
      default:
        return STATUS_UNKNOWN_TRANSACTION;
    }
  }

 private:
  // Held through a shared_ptr because std::mutex cannot be copied, which would otherwise make the
  // handler itself uncopyable.
  struct Store {
    std::mutex lock;
    std::map<String16, String16> entries;
  };
  // Created when the handler is constructed, so each call to makeSettingsService starts with its
  // own empty store.
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

void describeOptional(std::u16string& out, const char16_t* field, const std::optional<String16>& value) {
  out += field;
  out += u"=";
  if (value) {
    out += u"\"";
    out += value->view();
    out += u"\"";
  } else {
    out += u"null";
  }
}

Status describeIntent(uint32_t code, const Parcel& request, Parcel* reply) {
  if (!request.enforceInterface(kLauncherDescriptor)) return STATUS_BAD_INTERFACE;
  if (code != LAUNCHER_DESCRIBE) return STATUS_UNKNOWN_TRANSACTION;
  std::optional<String16> action, data, type, component;
  int32_t launchFlags = 0, categoryCount = 0, marker = 0;
  // Reads follow the order the header lays out; the category count is held to 0 through
  // kMaxCategories before the loop, so a negative or huge count is refused without reading any
  // category.
  if (request.readNullableString16(&action) != STATUS_OK ||
      request.readNullableString16(&data) != STATUS_OK || request.readNullableString16(&type) != STATUS_OK ||
      request.readInt32(&launchFlags) != STATUS_OK || request.readNullableString16(&component) != STATUS_OK ||
      request.readInt32(&categoryCount) != STATUS_OK || categoryCount < 0 || categoryCount > kMaxCategories) {
    return STATUS_BAD_VALUE;
  }
  std::u16string categories;
  for (int32_t i = 0; i < categoryCount; ++i) {
    String16 category;
    if (request.readString16(&category) != STATUS_OK) return STATUS_BAD_VALUE;
    categories += i == 0 ? u"\"" : u", \"";
    categories += category.view();
    categories += u"\"";
  }
  // A record cut short fails this read, and one whose last int32 is anything but -1 is refused
  // even after every earlier field decoded.
  if (request.readInt32(&marker) != STATUS_OK || marker != -1) return STATUS_BAD_VALUE;

  std::u16string out;
  describeOptional(out, u"action", action);
  describeOptional(out, u" data", data);
  describeOptional(out, u" type", type);
  char flags[16];
  // Prints the int32's bit pattern as eight hex digits: 16 gives 0x00000010 and -1 gives
  // 0xffffffff; the ten characters and the terminator fit in the 16-byte buffer.
  std::snprintf(flags, sizeof flags, "0x%08x", static_cast<unsigned>(launchFlags));
  out += u" launchFlags=";
  for (const char* at = flags; *at != '\0'; ++at) out += static_cast<char16_t>(*at);
  describeOptional(out, u" component", component);
  out += u" categories=[";
  out += categories;
  out += u"]";
  return reply->writeString16(String16(out));
}

}  // namespace

// Neither checks the token nor looks at the code; setData replaces the reply's contents with the
// request's bytes, so even an empty or malformed parcel comes back unchanged.
sp<LocalService> makeEchoService() {
  return sp<LocalService>::make(kEchoDescriptor, [](uint32_t, const Parcel& request, Parcel* reply) {
    reply->setData(request.data(), request.dataSize());
    return STATUS_OK;
  });
}

sp<LocalService> makeSettingsService() {
  return sp<LocalService>::make(kSettingsDescriptor, SettingsHandler());
}

sp<LocalService> makeLauncherService() { return sp<LocalService>::make(kLauncherDescriptor, describeIntent); }

// Adds the services in order and stops at the first failure, returning that status without
// attempting the ones after it.
Status registerSamples(ServiceHost& host) {
  Status status = host.addService(String16("echo"), makeEchoService());
  if (status == STATUS_OK) status = host.addService(String16("settings"), makeSettingsService());
  if (status == STATUS_OK) status = host.addService(String16("launcher"), makeLauncherService());
  return status;
}

}  // namespace tessil::samples
