// SPDX-License-Identifier: MIT
// The 32-bit Windows build end to end under Wine. Each case lays the program
// (and perhaps a Storm.dll) in a program folder and archives in a working
// folder, types its input, and compares the whole console transcript and the
// files it cares about byte for byte. The same table runs with no Storm.dll,
// with ours and with the probe library, which alone knows the name
// vantorel\probe.txt: extracting that name shows which path served.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/transcript.h"
#include "writer/mpq_writer.h"

namespace {

namespace fs = std::filesystem;
using mpqtest::Bytes;
using namespace std::string_literals;

constexpr uint32_t kChunk = mpqtest::kToolChunk;
using mpqtest::check_file;
using mpqtest::Expected;
using mpqtest::file_missing;
using mpqtest::good_run;
using mpqtest::one_file_archive;
using mpqtest::output_closed;
using mpqtest::output_deleted;
using mpqtest::output_opened;
using mpqtest::Placed;
using mpqtest::progress;
using mpqtest::size_line;
using mpqtest::TempFolder;
using mpqtest::text;
using mpqtest::with_file_open;
constexpr int kDeadlineSeconds = 90;
constexpr int kTestProgramDeadlineSeconds = 240;

const std::string kWindowsBuild = VANTOREL_WINE_TESTS_OF;
const std::string kTool = kWindowsBuild + "/vantorel.exe";
const std::string kToolNomem = kWindowsBuild + "/vantorel_nomem.exe";
const std::string kTestProgram = kWindowsBuild + "/windows/windows_test.exe";
const std::string kOurStorm = kWindowsBuild + "/storm/Storm.dll";
const std::string kProbeStorm = kWindowsBuild + "/probe/Storm.dll";
const std::string kIncompleteProbeStorm = kWindowsBuild + "/probe-incomplete/Storm.dll";

// Where a Storm.dll lies for a run, and so which path must serve.
struct Placement {
  const char* name;
  std::string library;       // empty: none
  bool beside_program;       // else in the working folder, where it must be ignored
  bool library_serves;       // the probe name then opens
};

const Placement kNoLibrary{"no_library", "", true, false};
const Placement kOurLibrary{"our_library_dll", kOurStorm, true, false};
const Placement kProbeLibrary{"probe_library_dll", kProbeStorm, true, true};
const Placement kIncompleteProbe{"probe_missing_an_ordinal", kIncompleteProbeStorm, true, false};
const Placement kProbeInWorkingFolder{"probe_in_working_folder_only", kProbeStorm, false, false};

// ---- Temporary folders and runs ----

// Single quotes for sh; the paths are our own temporary folders.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? "'\\''"s : std::string(1, c);
  return out + "'";
}

// Lays out program folder and working folder inside `at`, and a launcher
// that starts the program under Wine (the harness runs a program without
// arguments). Wine passes the program's exit status through.
struct Stage {
  fs::path program_folder;
  fs::path work_folder;
  fs::path launcher;
};

Stage stage(const fs::path& at, const std::string& program, const Placement& placement, const std::string& arguments = "") {
  Stage s{at / "program", at / "work", at / "launch.sh"};
  fs::create_directories(s.program_folder);
  fs::create_directories(s.work_folder);
  const fs::path exe = s.program_folder / fs::path(program).filename();
  fs::copy_file(program, exe);
  if (!placement.library.empty()) {
    fs::copy_file(placement.library, (placement.beside_program ? s.program_folder : s.work_folder) / "Storm.dll");
  }
  // SIGXFSZ ignored, as the Linux tool does itself: a Windows program cannot,
  // and Wine leaves it at its default, which would end the run at a
  // file-size limit instead of failing the write.
  mpqtest::write_file(s.launcher.string(), text("#!/bin/sh\ntrap '' XFSZ\nexec " + quoted(VANTOREL_WINE) + " " +
                                                quoted(exe.string()) + " " + arguments + "\n"));
  chmod(s.launcher.c_str(), 0755);
  return s;
}

mpqtest::RunResult run(const Stage& s, const std::string& input, int deadline_seconds,
                       std::optional<size_t> close_output_after = std::nullopt,
                       std::optional<uint64_t> file_size_limit = std::nullopt) {
  mpqtest::RunRequest request;
  request.program = s.launcher.string();
  request.folder = s.work_folder.string();
  request.input = input;
  request.close_output_after = close_output_after;
  request.file_size_limit = file_size_limit;
  request.deadline_seconds = deadline_seconds;
  return mpqtest::run_tool(request);
}

// ---- The transcript table ----

using Case = mpqtest::TranscriptCase;

std::vector<Case> cases() {
  std::vector<Case> table = mpqtest::common_transcript_cases();

  // Carriage returns end words as well as line feeds.
  const Bytes units = mpqtest::pattern_bytes(512, 1);
  table.push_back({"typical_run_with_crlf",
                   {{"patch_rt.mpq", one_file_archive("arr\\units.dat", units)}},
                   "patch_rt.mpq\r\narr\\units.dat\r\n",
                   good_run("patch_rt.mpq", "arr\\units.dat", 512),
                   {{"arr_units.dat", units}}});

  // A Windows path with backslashes reaches an archive in a subfolder.
  const Bytes readme = text("read me\r\n");
  table.push_back({"archive_path_with_backslashes",
                   {{"sub/pair.mpq", one_file_archive("docs\\readme.txt", readme)}},
                   "sub\\pair.mpq docs\\readme.txt\n",
                   good_run("sub\\pair.mpq", "docs\\readme.txt", 9),
                   {{"docs_readme.txt", readme}},
                   [](const fs::path& at) { fs::create_directory(at / "sub"); }});

  // 259 characters that Windows folds into a short path: 125 times ".\".
  std::string long_archive;
  for (int i = 0; i < 125; ++i) long_archive += ".\\";
  long_archive += "long9.mpq";
  const Bytes inner = mpqtest::pattern_bytes(300, 3);
  table.push_back({"word_over_259_characters_splits",
                   {{"long9.mpq", one_file_archive("inner\\long.dat", inner)}},
                   long_archive + "inner\\long.dat\n",
                   good_run(long_archive, "inner\\long.dat", 300),
                   {{"inner_long.dat", inner}}});

  // The decoders over the Windows builds of zlib, libbz2 and liblzma.
  const Bytes packable = text(std::string(20000, 'w') + "windows" + std::string(20000, 'z'));
  const struct {
    const char* name;
    uint8_t method;
  } methods[] = {{"zlib_member", mpqtest::kMethodZlib},
                 {"bzip2_member", mpqtest::kMethodBzip2},
                 {"lzma_member", mpqtest::kMethodLzma}};
  for (const auto& m : methods) {
    table.push_back({m.name,
                     {{"packed.mpq", one_file_archive("packed.txt", packable, m.method)}},
                     "packed.mpq packed.txt\n",
                     good_run("packed.mpq", "packed.txt", static_cast<uint32_t>(packable.size())),
                     {{"packed.txt", packable}}});
  }

  // A device that takes no bytes: the write fails and the deletion is
  // asked for. Wine does not delete a link to a device, and the tool says
  // so; the link stays as it was. (The Linux build refuses the link at once.)
  table.push_back({"write_failure_asks_for_deletion",
                   {{"full.mpq", one_file_archive("full.bin", mpqtest::pattern_bytes(1000, 8))}},
                   "full.mpq full.bin\n",
                   with_file_open("full.mpq", "full.bin",
                                  output_opened("full.bin") + size_line("full.bin", 1000) +
                                      "Error: An error occurred while writing to file full.bin\r\n" + progress(1000) +
                                      output_closed("full.bin") + mpqtest::delete_failed("full.bin")),
                   {{"full.bin", std::nullopt, "", fs::file_type::symlink, "/dev/full"}},
                   [](const fs::path& at) { fs::create_symlink("/dev/full", at / "full.bin"); }});

  return table;
}

void check_run(const mpqtest::RunResult& result, const std::string& transcript) {
  EXPECT_TRUE(result.exited && result.exit_status == 0) << mpqtest::describe_end(result);
  EXPECT_EQ(result.output, transcript);
  EXPECT_EQ(result.errors, "");
}

void PrintTo(const Placement& s, std::ostream* out) { *out << s.name; }

class WineTranscript : public testing::TestWithParam<std::tuple<Placement, Case>> {};

TEST_P(WineTranscript, MatchesByteForByte) {
  const auto& [placement, c] = GetParam();
  if (c.needs_fixtures) VANTOREL_NEEDS_FIXTURES();
  TempFolder folder("vantorel-wine");
  const Stage s = stage(folder.path(), c.refused_allocation ? kToolNomem : kTool, placement);
  if (c.prepare) c.prepare(s.work_folder);
  for (const Placed& archive : c.archives) mpqtest::write_file((s.work_folder / archive.path).string(), archive.bytes);

  const mpqtest::RunResult result = run(s, c.input, kDeadlineSeconds, c.close_output_after, c.file_size_limit);
  check_run(result, c.close_output_after ? c.transcript.substr(0, *c.close_output_after) : c.transcript);
  for (const Expected& file : c.files) check_file(s.work_folder, file);
}

// The whole table with each library that may serve it: none (the built-in
// reader), ours, and the probe (so every case went through the ordinals).
INSTANTIATE_TEST_SUITE_P(Cases, WineTranscript,
                         testing::Combine(testing::Values(kNoLibrary, kOurLibrary, kProbeLibrary),
                                          testing::ValuesIn(cases())),
                         [](const testing::TestParamInfo<std::tuple<Placement, Case>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Which path served: the probe name ----

const std::string kProbeName = "vantorel\\probe.txt";
const Bytes kProbeText = text("Served by the Storm.dll beside the program.\r\n");

class WhichPathServed : public testing::TestWithParam<Placement> {};

TEST_P(WhichPathServed, ProbeNameOpensOnlyThroughTheProbeLibrary) {
  const Placement& placement = GetParam();
  TempFolder folder("vantorel-wine");
  const Stage s = stage(folder.path(), kTool, placement);
  mpqtest::write_file((s.work_folder / "probe.mpq").string(), one_file_archive("other.dat", text("other")));

  const mpqtest::RunResult result = run(s, "probe.mpq " + kProbeName + "\n", kDeadlineSeconds);
  if (placement.library_serves) {
    check_run(result, good_run("probe.mpq", kProbeName, static_cast<uint32_t>(kProbeText.size())));
    check_file(s.work_folder, {"vantorel_probe.txt", kProbeText});
  } else {
    check_run(result, file_missing("probe.mpq", kProbeName));
    check_file(s.work_folder, {"vantorel_probe.txt", std::nullopt});
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, WhichPathServed,
                         testing::Values(kNoLibrary, kOurLibrary, kProbeLibrary, kIncompleteProbe,
                                         kProbeInWorkingFolder),
                         [](const testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// ---- The Windows test program: platform, route and the fixture manifest ----

struct ProgramRun {
  const char* name;
  const Placement* placement;
  const char* expected_route;
};

void PrintTo(const ProgramRun& p, std::ostream* out) { *out << p.name; }

class WindowsTestProgram : public testing::TestWithParam<ProgramRun> {};

TEST_P(WindowsTestProgram, Passes) {
  const ProgramRun& p = GetParam();
  TempFolder folder("vantorel-wine");
  const Stage s = stage(folder.path(), kTestProgram, *p.placement, "--expect-route="s + p.expected_route);
  const mpqtest::RunResult result = run(s, "", kTestProgramDeadlineSeconds);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << mpqtest::describe_end(result) << "\n" << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("[  FAILED  ]"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowsTestProgram,
                         testing::Values(ProgramRun{"built_in_reader", &kNoLibrary, "builtin_reader"},
                                         ProgramRun{"our_library_dll", &kOurLibrary, "library_dll"}),
                         [](const testing::TestParamInfo<ProgramRun>& info) { return std::string(info.param.name); });

}  // namespace
