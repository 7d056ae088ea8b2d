#pragma once

#include <windows.h>

namespace corvath {

// The running child that an interrupt waits for, while registered. Registration and removal
// happen with interrupts held off (see ChildProcess).
void registerInterruptChild(HANDLE process);
void unregisterInterruptChild(HANDLE process);

}  // namespace corvath
