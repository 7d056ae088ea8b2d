#pragma once

#include <sys/types.h>

namespace corvath {

// The running child that an interrupt is passed on to, while registered. Registration and
// removal happen with the interrupt signals blocked (see ChildProcess).
void registerInterruptChild(pid_t pid);
void unregisterInterruptChild(pid_t pid);

}  // namespace corvath
