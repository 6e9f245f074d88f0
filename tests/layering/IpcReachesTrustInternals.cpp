// The transport reaching into peer trust's internals: must not compile.
#include "trust/Admission.h"
#include "trust/internal/PeerVetting.h"
