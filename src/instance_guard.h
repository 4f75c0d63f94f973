#pragma once

namespace vexilo {

// The single-instance check (the name says "task", the check is of the program): returns when
// no other copy of the client runs; otherwise waits one second and ends this process with
// status 0, printing nothing. A lock that cannot be set up is written to the error log and
// start-up goes on.
void CheckTask();

}  // namespace vexilo
