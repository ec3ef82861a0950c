// SPDX-License-Identifier: MIT
// Runs a built program the way a user without a terminal does: a new session
// (no controlling terminal, so a final keystroke returns at once), a chosen
// working folder, scripted standard input from a pipe that is then closed,
// standard output and error captured apart, perhaps a file-size limit. A
// deadline guards every run: a program still running then is killed with its
// process group, never waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mpqtest {

struct RunRequest {
  std::string program;  // path of the executable; no arguments are passed
  std::string folder;   // working folder of the child
  std::string input;    // every byte of standard input, then end of input
  // Close the read end of standard output after this many bytes, as a reader
  // that went away (`tool | head -c N`); later output is lost. Standard input
  // is then fed only once standard output is closed, so a program that
  // prompts before reading surely writes into a closed pipe after that.
  std::optional<size_t> close_output_after;
  // A file-size limit (RLIMIT_FSIZE, in bytes) on the child: a write that
  // reaches it stops short and the next one fails, as on a disk that filled up.
  std::optional<uint64_t> file_size_limit;
  // Added to the environment the child inherits ("NAME=value" each).
  std::vector<std::string> environment;
  int deadline_seconds = 60;
};

struct RunResult {
  bool exited = false;      // ended by itself through exit
  int exit_status = -1;     // valid when exited
  int term_signal = 0;      // the signal that ended it, if one did
  bool timed_out = false;   // killed at the deadline
  std::string output;       // standard output, byte for byte
  std::string errors;       // standard error
  std::string failure;      // the harness's own trouble (fork, pipes), empty if none
};

RunResult run_tool(const RunRequest& request);

// One line for test messages: how the run ended.
std::string describe_end(const RunResult& result);

}  // namespace mpqtest
