// A daemon thread's native work and the process's exit. Python runs the
// exit handlers of the driver, its layers and the libraries a run uses
// while daemon threads may still be inside a run with the interpreter lock
// released; a submission meeting them there ends the process with a
// segmentation fault instead of its exit status. So the module's handler
// in Python's atexit closes a gate first and waits, the lock released, for
// the threads inside released native work to leave it (each leaves when it
// asks for the lock, at its next progress report or look for Ctrl-C, at the
// latest after one pass); a thread that would go back into such work then
// waits for the process to end instead.
#pragma once

namespace orvik::bindings {

// Registers the gate's closing with Python's atexit; once per module.
// Needs the interpreter lock.
void install_exit_gate();

// The calling thread starts native work after releasing the lock; after the
// gate closed, a thread other than the one that closed it waits here for the
// process to end. Nesting is counted once.
void enter_released_work();

// The calling thread asks for the lock back (or ends its released work);
// whether it was inside such work.
bool leave_released_work();

// Never returns: the calling thread sleeps until the process ends, touching
// nothing the exit tears down.
[[noreturn]] void wait_for_process_end();

}  // namespace orvik::bindings
