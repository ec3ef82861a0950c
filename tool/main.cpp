// SPDX-License-Identifier: MIT
#include "tool/main_routine.h"

int main() { return main_routine(); }
