// The policy reaching up into the transport: must not compile.
#include "core/SysResult.h"
#include "ipc/Listener.h"
