// What the policy may use: the core.
#include "core/SysResult.h"
