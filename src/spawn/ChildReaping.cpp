#include "spawn/LiveChildren.h"
#include "spawn/SpawnSupport.h"

namespace SpawnSupport {

// The helper's children are all started through LiveChildren::forHelper(),
// whose watcher reaps each one as it exits; starting it here, before the
// helper serves, makes its thread and descriptors part of the helper from
// the start. Should it fail now, the first launch tries again.
void reapExitedChildren() { (void)LiveChildren::forHelper().start(); }

}  // namespace SpawnSupport
