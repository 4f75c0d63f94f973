#pragma once

namespace vexilo {

// The single-instance check (the name says "task", the check is of the program): returns when
// no other copy of the client runs; otherwise waits one second and ends this process with
// status 0, printing nothing. The lock is this user's: other accounts' copies do not count.
// A lock that cannot be set up is written to the error log and start-up goes on, but for one
// whose folder belongs to another account: that is said on standard error, with status 1.
void CheckTask();

}  // namespace vexilo
