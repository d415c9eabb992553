#pragma once

// The platform's IPC operations: the service manager, remote objects and their transactions, parcels.
#include "tessil/base/status.h"
#include "tessil/ipc/quarn.h"
#include "tessil/ipc/remote_quarn.h"
#include "tessil/ipc/service_directory.h"
#include "tessil/ipc/service_manager_client.h"
#include "tessil/parcel/parcel.h"
