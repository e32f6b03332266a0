#pragma once
// SIGINT, SIGTERM and SIGHUP as a stop request: the same path as a stop from a peer (the front
// end's Exit), so the run ends in order, with its final state reported, Uninitialize run and the
// resume files kept. A second signal ends the process at once.
//
// Threads: the handler only writes one byte to a pipe (nothing else is safe there); a watcher
// thread of its own reads it and calls the stop target. The handler is a function, not an
// ignored or blocked signal, so the programs the installer starts get the default disposition
// back when they exec. Every object here is leaked on purpose: the watcher may wake while the
// process exits.

#include <memory>

class InstallWrapper;

namespace stop_signals {

// Installs the handlers and starts the watcher. Once per process; later calls do nothing.
void Install();

// The front end that a stop request goes to (its Exit), or none. A request that came while no
// front end was set is remembered (`Requested`), not replayed.
void SetTarget(const std::shared_ptr<InstallWrapper>& front_end);

// Whether a stop signal has arrived in this process.
bool Requested();

}  // namespace stop_signals
