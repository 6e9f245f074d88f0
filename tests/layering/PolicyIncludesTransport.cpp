// Stands for a source of src/policy: its own internals and core are there,
// the transport it does not link is not.
#include "core/FileHandle.h"
#include "policy/internal/CallerView.h"
#include "ipc/Listener.h"
