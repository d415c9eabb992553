#pragma once

// The platform's IPC operations: the service manager and its address, remote objects and their transactions,
// parcels.
#include "tessil/base/status.h"
#include "tessil/ipc/process_runtime.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/service_directory.h"
#include "tessil/parcel/parcel.h"
#include "tessil/transport/service_manager_address.h"
