#pragma once
// Termination requests (Ctrl+C, a service stop) for console programs.

namespace qf::platform {

// Keeps the termination signals from ending the process; call before
// starting any thread so that every thread inherits it.
void term_signals_block();

// Blocks until a termination signal arrives.
void term_signal_wait();

}  // namespace qf::platform
