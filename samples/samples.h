#pragma once

#include "tessil/base/ref_base.h"
#include "tessil/base/status.h"
#include "tessil/ipc/quarn.h"
#include "tessil/service/service_host.h"

namespace tessil::samples {

/// `echo`, tessil.sample.IEcho: every code is answered with exactly the bytes of the request.
sp<LocalService> makeEchoService();

/// Codes of `settings`, tessil.sample.ISettings, a string key/value store. Every request starts with the
/// interface token; a wrong one gives STATUS_BAD_INTERFACE, an unknown code STATUS_UNKNOWN_TRANSACTION, a
/// missing or malformed argument STATUS_BAD_VALUE.
enum SettingsCode : uint32_t {
  /// key → the value (string); STATUS_NAME_NOT_FOUND for a key that is not set.
  SETTINGS_GET = 1,
  /// key, value → the number of entries (int32); STATUS_NO_MEMORY when the store is full.
  SETTINGS_PUT = 2,
  /// key → int32 1 when the key was set, 0 when it was not.
  SETTINGS_REMOVE = 3,
  /// → the number of entries (int32).
  SETTINGS_COUNT = 4,
};
/// The most entries the store holds, and the longest key or value in UTF-16 units.
constexpr size_t kMaxSettings = 1024;
constexpr size_t kMaxSettingLength = 4096;
sp<LocalService> makeSettingsService();

/// The code of `launcher`, tessil.sample.ILauncher: the interface token, then an intent record (action, data,
/// type as strings or -1, int32 launch flags, component as a string or -1, int32 category count, that many
/// category strings, int32 -1) → one string that describes the record field by field.
constexpr uint32_t LAUNCHER_DESCRIBE = 1;
/// The most categories a record may carry.
constexpr int32_t kMaxCategories = 64;
sp<LocalService> makeLauncherService();

/// Registers echo, settings and launcher under those names.
Status registerSamples(ServiceHost& host);

}  // namespace tessil::samples
