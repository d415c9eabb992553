/*
 * Implements the tool's call command: it takes a service name, a transaction code and typed
 * argument words, encodes the words after the interface token, sends one transaction and prints
 * the reply. getopt's global optind is the shared cursor through argv. callCommand advances it for
 * each word it takes, and writeIntentRecord for the pairs it consumes. parseInt32 reads every
 * number the way atoi does, but wraps instead of overflowing.
 */
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tool/commands.h"

using tessil::endLine;
using tessil::IQuarn;
using tessil::IServiceDirectory;
using tessil::Parcel;
using tessil::sp;
using tessil::String16;
using tessil::terr;
using tessil::tout;

// Skips leading whitespace, takes one optional sign and then digits up to the first other
// character; no digits gives 0, so "x1" and "- 1" are 0, and "12abc" is 12.
int32_t parseInt32(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned arithmetic wraps by definition, which gives the value modulo 2^32.
  uint32_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    magnitude = magnitude * 10u + static_cast<uint32_t>(*text - '0');
  // For "-2147483648" the magnitude is 2147483648, and 0u minus it is 0x80000000, which is
  // INT32_MIN; "4294967296" wraps to 0.
  return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

// An absent string becomes int32 -1, the form the launcher's nullable reads accept; an empty
// string is still written as a string of length 0, so it stays distinct from absent.
void writeOptionalString16(Parcel& parcel, const char* text) {
  if (text != nullptr) {
    parcel.writeString16(String16(text));
  } else {
    parcel.writeInt32(-1);
  }
}

namespace {

const char* optionalText(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

}  // namespace

void writeIntentRecord(Parcel& request, int argc, char* argv[]) {
  std::optional<std::string> action, data, type, component;
  int32_t launchFlags = 0;
  // Every remaining word is taken as a pair, and a later pair for a key replaces an earlier one;
  // the loop ends at argc or at a word with no key.
  while (optind < argc) {
    // strtok_r writes into what it splits; a copy keeps argv as the user typed it.
    std::string pair = argv[optind];
    char* save = nullptr;
    // strtok_r skips leading and repeated '=', so "=action" gives key action with no value and
    // "action==b" gives value b; an empty word or one made only of '=' has no key, and the loop
    // breaks with optind still on it for callCommand to reject.
    const char* key = strtok_r(pair.data(), "=", &save);
    if (key == nullptr) break;
    // Only the second token is taken, so "action=a=b" gives "a"; with no second token the value is
    // absent, so a bare "action" clears an earlier one and "launchFlags=" sets the flags to 0.
    const char* valueText = strtok_r(nullptr, "=", &save);
    std::optional<std::string> value;
    if (valueText != nullptr) value = valueText;
    if (strcmp(key, "action") == 0) {
      action = value;
    } else if (strcmp(key, "data") == 0) {
      data = value;
    } else if (strcmp(key, "type") == 0) {
      type = value;
    } else if (strcmp(key, "launchFlags") == 0) {
      launchFlags = valueText != nullptr ? parseInt32(valueText) : 0;
    } else if (strcmp(key, "component") == 0) {
      component = value;
    }
    // "categories" and unknown keys are consumed and leave nothing in the record.
    optind++;
  }
  writeOptionalString16(request, optionalText(action));
  writeOptionalString16(request, optionalText(data));
  writeOptionalString16(request, optionalText(type));
  request.writeInt32(launchFlags);
  writeOptionalString16(request, optionalText(component));
  request.writeInt32(0);   // the category count: categories never travel in the record
  request.writeInt32(-1);  // the trailing marker
}

CommandResult callCommand(const sp<IServiceDirectory>& serviceManager, int argc, char* argv[]) {
  optind++;
  // Fewer than two words after "call" means a missing name or code; before that usage error is
  // reported, a manager that did not answer is reported instead.
  if (optind + 2 > argc) {
    if (!managerAnswered(serviceManager)) return noServiceManager();
    terr << (optind >= argc ? "dovel: No service specified for call" : "dovel: No code specified for call")
         << endLine;
    return {.exitStatus = 10, .usageWanted = true};
  }
  const char* name = argv[optind++];
  sp<IQuarn> service = serviceManager->findService(String16(name));
  // Checked before the service is judged, so a failure to reach the manager is not reported as a
  // missing service.
  if (!managerAnswered(serviceManager)) return noServiceManager();
  const String16 descriptor = fetchInterfaceDescriptor(service);
  const int32_t code = parseInt32(argv[optind++]);
  // A service that is not found, or whose descriptor comes back empty, gets nothing sent and no
  // usage text.
  if (service == nullptr || descriptor.empty()) {
    terr << "dovel: Service " << name << " does not exist" << endLine;
    return {.exitStatus = 10};
  }

  CommandResult result;
  Parcel request;
  Parcel reply;
  request.writeInterfaceToken(descriptor);
  // Each word consumes itself and, for i32 and s16, the next word verbatim, so s16 carries "-h" or
  // "" as text; after intent, optind is at argc or at a keyless word, which the next pass reports
  // as unknown.
  while (optind < argc) {
    const char* word = argv[optind];
    if (strcmp(word, "i32") == 0) {
      optind++;
      if (optind >= argc) {
        terr << "dovel: no integer supplied for 'i32'" << endLine;
        result = {.exitStatus = 10, .usageWanted = true};
        break;
      }
      request.writeInt32(parseInt32(argv[optind++]));
    } else if (strcmp(word, "s16") == 0) {
      optind++;
      if (optind >= argc) {
        terr << "dovel: no string supplied for 's16'" << endLine;
        result = {.exitStatus = 10, .usageWanted = true};
        break;
      }
      request.writeString16(String16(argv[optind++]));
    } else if (strcmp(word, "null") == 0) {
      optind++;
      request.writeStrongQuarn(sp<IQuarn>());
    } else if (strcmp(word, "intent") == 0) {
      optind++;
      writeIntentRecord(request, argc, argv);
    } else {
      terr << "dovel: unknown option " << word << endLine;
      result = {.exitStatus = 10, .usageWanted = true};
      break;
    }
  }

  // The request goes out even after an argument error, with what was encoded before the faulty word.
  const tessil::Status status = service->sendTransaction(static_cast<uint32_t>(code), request, &reply, 0);
  tout << "Result: " << reply << endLine;
  if (status != tessil::STATUS_OK) {
    terr << "dovel: Transaction failed: " << tessil::statusDescription(status) << endLine;
    // The failure sets the exit status to 10 but keeps any usageWanted from an earlier argument
    // error.
    result.exitStatus = 10;
  }
  return result;
}
