#pragma once

// A save or a load runs on the GUI thread and keeps the window from
// answering until it ends. The keys pressed and the clicks made meanwhile
// wait in the window system's queue and Qt's, and would be applied once the
// work is over: a slider clicked during a save would move after it, and the
// window would show settings the saved file does not hold. Such input is
// dropped instead.

namespace quor {

// Delivers every event that queued up while the GUI thread was busy, and
// drops the keyboard and mouse input among them (paints, resizes and the
// window system's other events are handled as usual). To be called as the
// work ends, before anything that runs an event loop of its own, such as a
// message box, which would otherwise take that input.
void drop_input_made_while_busy();

}  // namespace quor
