// The single-instance guard: one running instance per user log-on. A second
// launch hands its argument list (program path first) and working folder to
// the running instance, whose host::SecondLaunchHandler runs on its main
// thread, and ends with exit code 0 while the facility initialises.
//
// The guard of the running instance registers itself in the host's state
// registry as host::SingleInstance.
#pragma once

#include "platform/host.hpp"

namespace host {

class SingleInstance {
public:
    virtual ~SingleInstance() = default;

    // Stops taking later launches while keeping the guard: the instance is
    // exiting. A launch from now on is never acknowledged, so it is never
    // dropped with the exit: it waits for this process to end and becomes the
    // next instance, or ends saying why. Any thread; idempotent.
    virtual void stop_listening() = 0;

    // Gives the guard up, so that a process started after this call becomes the
    // running instance instead of handing over to this one (a restart). Later
    // second launches are no longer heard. Main thread.
    virtual void release() = 0;
};

}  // namespace host
