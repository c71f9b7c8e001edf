// The server's command line, through the real executable: exit code and the
// exact text on standard error; and what --help prints, the server's and the
// controller's.
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace tessera {
namespace {

using testing::BinaryPath;
using testing::RunProcess;

const std::string kRequired = "Error: -sharedRCmode cmd-line argument is required.\n";
const std::string kParseError = "Error in parsing command line options \n";
const std::string kUsage =
    "\n"
    "       -sharedRCmode n                           : 1 : M_LRCS. 2 : D_LRCS 3 : MD_LRCS. 4 : "
    "GRCS. 5 : M_LRCS_AND_GRCS. 6 : D_LRCS_AND_GRCS. 7 : MD_LRCS_AND_GRCS\n"
    "       [-maxsharedrastercache size_in_bytes]     : Maximum size of raster that can be stored "
    "in shared memory.\n"
    "       [-noDel]                                  : (GRCS_ONLY) Don't Delete raster at "
    "shutdown or job end. Default is to delete them.\n"
    "       [-GRCSdir Global_Rastercache_dir_url]     : Raster directory for global raster server\n"
    "       [-LRCSdir Local_Rastercaches_dir_url]     : Raster directory for local raster server\n"
    "       [-tesseralog Raster_Log_file_url]    : Create raster server log in the specified "
    "file\n"
    "       [-processorAffinityMask bit_mask]    : Integer value, a bit mask, assigning process to "
    "particular processor cores \n"
    "\n";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string expectedErr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, RefusedWithExactMessages) {
  const Case& c = GetParam();
  std::vector<std::string> argv = {BinaryPath("Tessera")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const testing::ProcessResult result = RunProcess(argv);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, c.expectedErr);
  EXPECT_EQ(result.out, "");  // nothing happens before the command line is accepted
}

const std::string k259 = "/" + std::string(258, 'd');
const std::string kDirTaken = "; a directory of at most 258 characters is taken, as a path or a file: URL\n";
const std::string kShortLog =
    "Tessera: the raster server log \"abcd.log\" is not a name of a file: it has 8 characters or fewer; "
    "give a path of more than 8 characters, or file:///path\n";

std::string NoMode(const std::string& value) {
  return "Tessera: -sharedRCmode \"" + value + "\" is no mode: the modes are the whole numbers 1 to 7\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        Case{"NoArguments", {}, kRequired + kParseError},
        // The modes are 1 to 7 and nothing else; what was given is named
        // after the message of the design.
        Case{"ModeEight", {"-sharedRCmode", "8"}, kRequired + NoMode("8") + kParseError},
        Case{"ModeNotANumber", {"-sharedRCmode", "abc"}, kRequired + NoMode("abc") + kParseError},
        Case{"ModeNineIsNoMode", {"-sharedRCmode", "9", "-LRCSdir"}, kRequired + NoMode("9") + kParseError},
        Case{"ModeTwentyTwo", {"-sharedRCmode", "22"}, kRequired + NoMode("22") + kParseError},
        Case{"ModeWithLetters", {"-sharedRCmode", "4x"}, kRequired + NoMode("4x") + kParseError},
        Case{"ModeWithFraction", {"-sharedRCmode", "1.5"}, kRequired + NoMode("1.5") + kParseError},
        Case{"ModePast32Bits", {"-sharedRCmode", "2147483649"}, kRequired + NoMode("2147483649") + kParseError},
        Case{"ModeWithoutValue",
             {"-sharedRCmode"},
             kRequired + "Tessera: -sharedRCmode needs a mode after it, 1 to 7\n" + kParseError},
        Case{"BadModeAfterGoodOne", {"-sharedRCmode", "2", "-sharedRCmode", "16"}, NoMode("16") + kParseError},
        Case{"ModeMissingAltogether", {"-noDel"}, kRequired + kParseError},
        Case{"NoDelInOtherCase",
             {"-sharedRCmode", "2", "-nodel"},
             kUsage + "Wrong argument is : -nodel \n" + kParseError},
        Case{"GlobalDirWithoutValue",
             {"-sharedRCmode", "5", "-GRCSdir"},
             "Please enter the URL for the Global raster cache directory.\n"
             "Tessera: -GRCSdir needs a directory after it\n" + kParseError},
        Case{"DirBeforeMode",
             {"-GRCSdir"},
             "Please enter the URL for the Global raster cache directory.\n"
             "Tessera: -GRCSdir needs a directory after it\n" + kRequired + kParseError},
        Case{"DirOf259CharactersLeavesNoRoomForSeparator",
             {"-sharedRCmode", "2", "-LRCSdir", k259},
             "Please enter the URL for the Local raster cache directory.\n"
             "Tessera: -LRCSdir \"" + k259 + "\": the path it names is too long" + kDirTaken + kParseError},
        Case{"DirWithOtherScheme",
             {"-sharedRCmode", "2", "-LRCSdir", "http://host/cache"},
             "Please enter the URL for the Local raster cache directory.\n"
             "Tessera: -LRCSdir \"http://host/cache\": only a local path or a file: URL of this host "
             "(file:///path, file://localhost/path) is taken" + kDirTaken + kParseError},
        Case{"MaxCacheWithoutValue",
             {"-sharedRCmode", "1", "-maxsharedrastercache"},
             "maxsharedrastercache option expects an integer value\n" + kParseError},
        Case{"AffinityWithoutValue",
             {"-sharedRCmode", "1", "-processorAffinityMask"},
             "Please enter the processor affinity mask.\n" + kParseError},
        Case{"AffinityThatIsNoMask",
             {"-sharedRCmode", "1", "-processorAffinityMask", "zz"},
             "Please enter the processor affinity mask.\n"
             "Tessera: -processorAffinityMask \"zz\" is no mask: give a whole decimal number whose bits "
             "are the processors to run on (a negative one leaves the affinity as it is)\n" + kParseError},
        Case{"LogWithoutValue",
             {"-sharedRCmode", "1", "-tesseralog"},
             "Please enter the URL for the raster server log.\n"
             "Tessera: -tesseralog needs a file after it\n" + kParseError},
        // A log name of 8 characters is refused, and the options after it
        // are still read.
        Case{"ShortLogNameThenLaterOptionsStillRead",
             {"-sharedRCmode", "2", "-tesseralog", "abcd.log", "-bogus"},
             "Name for file is not valid\n" + kShortLog + kUsage + "Wrong argument is : -bogus \n" +
                 kParseError},
        Case{"ShortLogNameAloneFailsTheParse",
             {"-sharedRCmode", "2", "-tesseralog", "abcd.log"},
             "Name for file is not valid\n" + kShortLog + kParseError},
        Case{"LogInMissingDirectory",
             {"-sharedRCmode", "2", "-tesseralog", "/nonexistent-dir/raster.log"},
             "Could not open file\nTessera: the raster server log /nonexistent-dir/raster.log cannot be "
             "opened: No such file or directory\n" + kParseError}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// --help fits a terminal of 80 columns: every line is shorter, but the
// server's usage lines (kUsage), which are printed exactly, however long.
TEST(HelpTest, EveryLineFits80ColumnsAndTheServersUsageIsPrintedExactly) {
  const struct {
    const char* program;
    std::string exact;  // printed as it is, whatever its width
  } helps[] = {{"Tessera", kUsage}, {"TesseraController", ""}};
  for (const auto& help : helps) {
    SCOPED_TRACE(help.program);
    const testing::ProcessResult r = RunProcess({BinaryPath(help.program), "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::string rest = r.out;
    const std::size_t exact = rest.find(help.exact);
    ASSERT_NE(exact, std::string::npos) << r.out;
    rest.erase(exact, help.exact.size());
    for (std::size_t at = 0, end; at < rest.size(); at = end + 1) {
      end = rest.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "the text ends without a newline";
      EXPECT_LT(end - at, 80u) << rest.substr(at, end - at);
    }
  }
}

// The controller's options that only tests need come under a heading of
// their own, after every option a job needs.
TEST(HelpTest, ControllerListsTheOptionsForTestingUnderTheirOwnHeading) {
  const std::string out = RunProcess({BinaryPath("TesseraController"), "--help"}).out;
  const std::size_t heading = out.find("\nOptions for testing the servers:\n");
  ASSERT_NE(heading, std::string::npos) << out;
  const auto entry = [&](const std::string& option) {  // where its line begins
    const std::string start = "\n  " + option;
    for (std::size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
      const char after = out[at + start.size()];
      if (after == ' ' || after == '\n') return at;
    }
    return std::string::npos;
  };
  for (const char* option : {"--config", "--server", "--grcs-dir", "--jobs", "--job-seconds", "--status-file",
                             "--pages", "--objects-per-page", "--distinct-objects", "--seed", "--render-ms",
                             "--help", "--version"}) {
    EXPECT_LT(entry(option), heading) << option;
  }
  for (const char* option : {"--first-job-id", "--worker-ids", "--lrcs-numbers", "--crash-worker", "--crash-after",
                             "--report-crash-to-lrcs-first", "--any-source", "--probe-any-source", "--abort-startup",
                             "--fail-init"}) {
    const std::size_t at = entry(option);
    EXPECT_TRUE(at != std::string::npos && at > heading) << option;
  }
}

// A good command line, but no controller beside the process: start-up fails
// with an explanation, and the process ends in order.
TEST(ServerAloneTest, StartedByHandExplainsHowToLaunch) {
  setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
  setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
  const testing::ProcessResult r = RunProcess({BinaryPath("Tessera"), "-sharedRCmode", "2"});
  EXPECT_EQ(r.exitCode, 1);  // it did not start
  EXPECT_NE(r.err.find("Tessera: the GRCS starts beside the job's controller: "
                       "mpirun -n 1 TesseraController ... : -n 1 Tessera ...\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("GRCS :: Terminating TIDE Mode \n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessera
