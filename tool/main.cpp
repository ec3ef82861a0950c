// SPDX-License-Identifier: MIT
#include "tool/main_routine.h"

// The version where strings(1) and what(1) find it, from project() in
// CMakeLists.txt; the dialogue never shows it. Kept through linking and
// stripping: it has external linkage and is marked used, and stripping
// removes symbols, not data.
#if defined(__GNUC__)
__attribute__((used))
#endif
extern const char kWhatVersion[] = "@(#)vantorel " VANTOREL_VERSION;

int main() { return main_routine(); }
