#pragma once

namespace vexilo {

// The single-instance check (the name says "task", the check is of the program): returns when
// no other copy of the client runs; otherwise waits one second and ends this process with
// status 0, printing nothing. The lock is this user's: other accounts' copies do not count.
// A lock that cannot be set up (its folder, or what stands in its place, another account's, or
// any other failure) is said on standard error and written to the error log, with status 1.
void CheckTask();

}  // namespace vexilo
