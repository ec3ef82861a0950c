// SPDX-License-Identifier: MIT
// The tool's whole dialogue: banner, names, opening the archive and the file,
// the transfer, and the releases in reverse order. Always returns 0.
#pragma once

int main_routine();
