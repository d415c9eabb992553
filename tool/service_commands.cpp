/*
 * Implements the list and check commands and the helpers they share. Each command sends its first
 * request to the service manager and then asks managerAnswered before printing anything, giving
 * noServiceManager's status 20 when no answer came. check finds its service name through getopt's
 * optind, which main leaves on the command word. Names and descriptors are narrowed with
 * narrowToAscii before printing.
 */
#include <unistd.h>

#include "tool/commands.h"

using tessil::endLine;
using tessil::IQuarn;
using tessil::IServiceDirectory;
using tessil::Parcel;
using tessil::sp;
using tessil::String16;
using tessil::String8;
using tessil::terr;
using tessil::tout;

String16 fetchInterfaceDescriptor(sp<IQuarn> service) {
  if (service == nullptr) return String16();
  Parcel request;
  Parcel reply;
  // Any nonzero status gives an empty descriptor; on success a reply holding no string also reads
  // as empty.
  if (service->sendTransaction(tessil::DESCRIPTOR_QUERY_CODE, request, &reply, 0) != 0) return String16();
  return reply.readString16();
}

CommandResult noServiceManager() {
  terr << "dovel: Unable to get default service manager!" << endLine;
  return {.exitStatus = 20};
}

bool managerAnswered(const sp<IServiceDirectory>& serviceManager) {
  return serviceManager->awaitAnswer() == tessil::STATUS_OK;
}

String8 narrowToAscii(const String16& text) {
  String8 result;
  char scratch[2] = {'\0', '\0'};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] <= 0x7F) scratch[0] = static_cast<char>(text[i]);
    result.append(scratch);
  }
  return result;
}

// Takes no arguments: it is called with the command line like the other commands, and ignores what follows.
CommandResult listCommand(const sp<IServiceDirectory>& serviceManager, int /*argc*/, char* /*argv*/[]) {
  const tessil::Vector<String16> names = serviceManager->listServiceNames();
  // Asked after the first request, so a silent manager prints only the error.
  if (!managerAnswered(serviceManager)) return noServiceManager();
  tout << "Found " << static_cast<unsigned int>(names.size()) << " services:" << endLine;
  for (size_t i = 0; i < names.size(); ++i) {
    sp<IQuarn> service = serviceManager->findService(names[i]);
    tout << static_cast<unsigned int>(i) << "\t" << narrowToAscii(names[i]).c_str() << ": ["
         << narrowToAscii(fetchInterfaceDescriptor(service)).c_str() << "]" << endLine;
  }
  return {};
}

CommandResult checkCommand(const sp<IServiceDirectory>& serviceManager, int argc, char* argv[]) {
  // Moves from the command word to the service name; any words after the name are ignored.
  optind++;
  if (optind >= argc) {
    if (!managerAnswered(serviceManager)) return noServiceManager();
    terr << "dovel: No service specified for check" << endLine;
    return {.exitStatus = 10, .usageWanted = true};
  }
  sp<IQuarn> service = serviceManager->findService(String16(argv[optind]));
  if (!managerAnswered(serviceManager)) return noServiceManager();
  tout << "Service " << argv[optind] << (service == nullptr ? ": not found" : ": found") << endLine;
  return {};
}
