// What the transport may use of peer trust: its seam.
#include "trust/Admission.h"
