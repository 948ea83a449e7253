// Tasks that wait without a thread.
//
// GoWhenReady is a task for a long life of short bursts (a session's action
// loop, a connection's queue): step runs on a pool task (base::Go) whenever
// one of items is ready, one run at a time, and between runs nothing of it
// runs or sleeps on a thread; watches on the items start the next run. The
// run itself is an ordinary task and may block as any task may, so a step
// that waits for another task waits as before, only not while idle.
//
//   base::GoWhenReady("session-actions", {ctx, ch.Readable()}, [=] {
//     while (auto a = ch.TryRecv()) Process(*a);
//     return !ctx.IsDone() && !ch.IsClosed();
//   }, [=] { wg.Done(); });
//
// step returns false once it is done for good; then ended (may be empty)
// runs on the same task, and nothing of the task runs after it. While step
// returns true it must leave none of the items ready (take what a channel
// holds, end on a done context): an item still ready after a run starts
// the next at once. The first run comes as soon as an item is ready, at
// once when one is ready already.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/select.h"

namespace base {

void GoWhenReady(std::string name, std::vector<Waitable> items, std::move_only_function<bool()> step,
                 std::move_only_function<void()> ended = nullptr);

// What an operation that cannot go on now answers instead of waiting on
// its thread: Ready says when to try again. A step of GoWhenReady that gets
// it ends, and the task waits for Ready as it waits for its items.
class NotReadyError final : public ErrorNode {
 public:
  explicit NotReadyError(Waitable ready) : Ready(std::move(ready)) {}
  std::string message() const override { return "not ready: try again once ready"; }
  Waitable Ready;
};

}  // namespace base
