// Stands for a source of src/ipc: the seam of peer trust is there, its
// internals are not.
#include "trust/Admission.h"
#include "trust/internal/Person.h"
