#pragma once

#include <cstdint>

#include "tessil/quarn.h"
#include "tessil/text.h"

/// What a command gives back to the driver.
struct CommandResult {
  int exitStatus = 0;
  bool usageWanted = false;
};

/// The exit status, with "dovel: Unable to get default service manager!" on standard error, of a command that
/// finds no manager, or one that does not answer.
CommandResult noServiceManager();
/// Whether the manager behind `serviceManager` answered; a command asks after its first request, before it
/// prints anything, and gives noServiceManager() when it did not.
bool managerAnswered(const tessil::sp<tessil::IServiceDirectory>& serviceManager);

/// `check SERVICE`: says whether a service of that name is registered.
CommandResult checkCommand(const tessil::sp<tessil::IServiceDirectory>& serviceManager, int argc,
                           char* argv[]);
/// `list`: prints every registered service with its index, name and interface descriptor.
CommandResult listCommand(const tessil::sp<tessil::IServiceDirectory>& serviceManager, int argc,
                          char* argv[]);
/// `call SERVICE CODE [arguments]`: sends a hand-built request to a service and prints the reply.
CommandResult callCommand(const tessil::sp<tessil::IServiceDirectory>& serviceManager, int argc,
                          char* argv[]);

/// Asks the service for its interface descriptor; empty on every kind of failure.
tessil::String16 fetchInterfaceDescriptor(tessil::sp<tessil::IQuarn> service);
/// Narrows UTF-16 text for printing: units 1 to 0x7F stay, any other unit repeats the last of those before
/// it, a 0 unit ends the repeating until the next unit from 1 to 0x7F.
tessil::String8 narrowToAscii(const tessil::String16& text);

/// Reads the key=value pairs from the cursor on and appends the intent record to the request.
void writeIntentRecord(tessil::Parcel& request, int argc, char* argv[]);
/// Writes the text as a string, or -1 in its place when it is absent (null).
void writeOptionalString16(tessil::Parcel& parcel, const char* text);

/// Reads a decimal number as atoi does (leading blanks, a sign, digits up to the first other character, 0 for
/// no digits), without undefined behaviour out of range: the value is taken modulo 2^32 as a two's
/// complement 32-bit integer.
int32_t parseInt32(const char* text);
