// A child prepared on another thread while the launching thread checks the
// file's signature.
//
// The kernel queues a child on the CPU of the thread that clones it, and the
// checking thread keeps that CPU busy: a child cloned by the launching thread
// sets itself up only once that thread sleeps for it after the check, and
// then executes, and starts the sidecar, on the CPU the launching thread has
// to reply from. So the child is cloned by one preparing thread, which sleeps
// between launches and which the kernel wakes on another, idle CPU; there the
// child is made and sets itself up beside the check, executes once told to,
// and leaves the launching thread's CPU free for its reply.
//
// The preparing thread takes one child at a time. A launch that finds it busy,
// or that finds at the end of its check that the thread has not begun its
// child yet (it has not been scheduled), makes its child itself, as it did
// before, so no launch waits for another's or for a slow wake-up. A check
// that fails before the thread has begun leaves no child made at all; one
// that fails after waits until the child is made and ends it (PendingChild).
//
// The thread is started on first use and never ends: a child's parent-death
// signal is tied to the thread that cloned it, and that thread must outlive
// every child it made. The child is made with the launching thread's signal
// mask, as one the launching thread made itself would be.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/FileHandle.h"
#include "spawn/LiveChildren.h"

namespace SpawnSupport {

class PreparedBeside {
 public:
  // Begins preparing a child of the executable open at executableFd, as
  // LiveChildren::prepare() does, on the preparing thread where it is free.
  // The descriptor is duplicated first, so the caller may close its own as
  // soon as this returns. Never fails but for want of memory.
  PreparedBeside(LiveChildren& children, uid_t chargeUid, PreparedChild::Stdio stdio, int executableFd,
                 const std::string& executablePath, const std::vector<std::string>& arguments);
  PreparedBeside(const PreparedBeside&) = delete;
  PreparedBeside& operator=(const PreparedBeside&) = delete;
  // Without finish(): takes the child back before the preparing thread has
  // begun it, or waits for it and ends it.
  ~PreparedBeside();

  // The pending child, made by the preparing thread (waiting for it if it
  // has begun) or here. At most once.
  [[nodiscard]] PendingChild finish();

 private:
  LiveChildren& children_;
  uid_t chargeUid_;
  PreparedChild::Stdio stdio_;
  core::FileHandle executable_;
  const std::string executablePath_;
  const std::vector<std::string> arguments_;
  bool handedOver_ = false;  // the preparing thread has (or had) this child to make
  bool finished_ = false;
  std::optional<PendingChild> madeHere_;  // made by the caller's thread
};

}  // namespace SpawnSupport
