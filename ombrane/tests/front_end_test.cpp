// The front end: usage, argument passing, the failure lines and exit codes
// for every family of failure, in-process with stand-in pipelines and as a
// whole process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_capture.h"
#include "ombrane.h"
#include "ombrane/platform/errors.h"
#include "sanitizers.h"
#include "test_support.h"

using namespace ombrane;
using namespace ombrane::platform;

namespace {

struct FrontEndRun {
    int status;
    std::string out;
};

// Builds a null-terminated argv whose pointers point into the buffers of args. args is taken by
// value and left unchanged, so those pointers stay valid for the whole call. argc leaves out the
// trailing null, and the console is captured only while RunFrontEnd runs.
FrontEndRun RunWith(std::vector<std::wstring> args, PipelineStart start)
{
    std::vector<wchar_t*> argv;
    for (std::wstring& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ConsoleCapture console;
    int status = RunFrontEnd(static_cast<int>(args.size()), argv.data(), start);
    return {status, console.text()};
}

// Stand-in pipelines: each fails one way, before or after its first
// suspension.
std::vector<std::wstring> g_seen;
// When set, FakePipelineAsync calls this after writing "[Load] Size=", so every failure lands in
// the middle of that label, as the expected outputs assume.
void (*g_raise)() = nullptr;
// When true, the fake resumes on a background thread before printing, so a failure escapes after a
// suspension instead of from the start call itself.
bool g_suspend_first = false;

// Records the two paths it received in g_seen, so tests can check which argv entries reached the
// pipeline, or that none did.
IAsyncAction FakePipelineAsync(std::wstring input, std::wstring output)
{
    g_seen = {input, output};
    if (g_suspend_first) co_await winrt::resume_background();
    std::wcout << L"[Load] Size=";
    if (g_raise) g_raise();
    std::wcout << L"1 bytes\n";
}

// Not a coroutine: it throws from the start call itself, before any action exists.
IAsyncAction FrameAllocationFails(std::wstring, std::wstring)
{
    throw std::bad_alloc();
}

// Every run's output begins with this banner. The usage line follows it only when fewer than two
// paths are given.
const std::string kBanner = "[INFO] Ombrane\n";
const std::string kUsage = "Usage: Ombrane.exe <input.3mf> <output.3mf>\n";

}  // namespace

TEST(FrontEnd, FewerThanTwoPathsPrintUsage)
{
    // count 0, 1 and 2 give {}, {"Ombrane"} and {"Ombrane", "in.3mf"}. Each has fewer than two
    // paths after the program name.
    for (size_t count = 0; count <= 2; count++) {
        SCOPED_TRACE(count);
        std::vector<std::wstring> args = {L"Ombrane", L"in.3mf"};
        args.resize(count);
        // Cleared so the empty check below proves the pipeline was not started in this iteration.
        g_seen.clear();
        FrontEndRun run = RunWith(args, FakePipelineAsync);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kBanner + kUsage);
        EXPECT_TRUE(g_seen.empty());
    }
    ConsoleCapture console;
    // argc 0 with a null argv must also print the usage line and exit 1.
    EXPECT_EQ(RunFrontEnd(0, nullptr, FakePipelineAsync), 1);
    EXPECT_EQ(console.text(), kBanner + kUsage);
}

TEST(FrontEnd, PassesTheFirstTwoPathsAndIgnoresTheRest)
{
    // The globals are reset because an earlier test may have left a throwing hook or a suspension
    // set.
    g_raise = nullptr;
    g_suspend_first = false;
    // The accented first path checks that wide arguments reach the pipeline unchanged. The last
    // two words must be dropped.
    FrontEndRun run = RunWith({L"Ombrane", L"in \u00e9", L"out", L"extra", L"more"}, FakePipelineAsync);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner + "[Load] Size=1 bytes\n");
    EXPECT_EQ(g_seen, (std::vector<std::wstring>{L"in \u00e9", L"out"}));
}

// Exit 2 goes with a "[HRESULT]" line, 3 with memory exhaustion (a platform out-of-memory code
// included) and 4 with a thrown value that is not a standard exception.
TEST(FrontEnd, EveryFailureFamilyGivesItsLineAndExitCode)
{
    struct Case {
        const char* name;
        void (*raise)();
        std::string line;
        int status;
    };
    // Standard exceptions map to fixed codes, for example runtime_error to 0x80004005 and
    // invalid_argument to 0x80070057. The code is printed as eight lower-case hex digits.
    const Case cases[] = {
        {"platform error with its text", [] { throw winrt::hresult_error(kAccessDenied, L"OpenAsync: \"/x\": denied"); },
         "[HRESULT] 0x80070005 : OpenAsync: \"/x\": denied\n", 2},
        {"platform error, system text without its line end", [] { throw winrt::hresult_error(kFileNotFound); },
         "[HRESULT] 0x80070002 : The system cannot find the file specified.\n", 2},
        {"no text at all", [] { throw winrt::hresult_error(static_cast<winrt::hresult>(0x80041234)); },
         "[HRESULT] 0x80041234 : \n", 2},
        {"cancellation in lower case", [] { throw winrt::hresult_canceled(); },
         "[HRESULT] 0x800704c7 : The operation was canceled by the user.\n", 2},
        {"own failure", [] { throw std::runtime_error("Fichier 3MF introuvable."); },
         "[HRESULT] 0x80004005 : Fichier 3MF introuvable.\n", 2},
        {"own failure with an accent",
         [] { throw std::runtime_error("Impossible de cr\xC3\xA9" "er le fichier de sortie."); },
         "[HRESULT] 0x80004005 : Impossible de cr\xC3\xA9" "er le fichier de sortie.\n", 2},
        {"file-system error",
         [] {
             // The expected line holds the exception's what() text exactly as the library builds
             // it, path included.
             throw std::filesystem::filesystem_error("cannot get file size", std::filesystem::path("/d"),
                                                     std::make_error_code(std::errc::is_a_directory));
         },
         "[HRESULT] 0x80004005 : filesystem error: cannot get file size: Is a directory [/d]\n", 2},
        {"out of range", [] { throw std::out_of_range("index 4"); }, "[HRESULT] 0x8000000b : index 4\n", 2},
        {"invalid argument", [] { throw std::invalid_argument("bad"); }, "[HRESULT] 0x80070057 : bad\n", 2},
        {"exhausted memory", [] { throw std::bad_alloc(); }, "[STD] std::bad_alloc\n", 3},
        {"platform out-of-memory code", [] { winrt::throw_hresult(kOutOfMemory, L"ignored"); },
         "[STD] std::bad_alloc\n", 3},
        {"foreign exception", [] { throw 7; }, "[EXC] unknown\n", 4},
    };
    // Each case runs both synchronously and after a suspension, so the mapping must not depend on
    // when the exception escapes.
    for (bool suspend_first : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (suspend_first ? ", after a suspension" : ", at once"));
            g_raise = c.raise;
            g_suspend_first = suspend_first;
            FrontEndRun run = RunWith({L"Ombrane", L"in", L"out"}, FakePipelineAsync);
            EXPECT_EQ(run.status, c.status);
            // The label left by the failing step is continued, not ended.
            EXPECT_EQ(run.out, kBanner + "[Load] Size=" + c.line);
        }
    }
    // Cleared so later tests do not inherit a throwing hook.
    g_raise = nullptr;
}

TEST(FrontEnd, FailureToStartThePipelineIsExhaustedMemory)
{
    // Expects exit 3 and the out-of-memory line right after the banner, with no usage line.
    FrontEndRun run = RunWith({L"Ombrane", L"in", L"out"}, FrameAllocationFails);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, kBanner + "[STD] std::bad_alloc\n");
}

// The failure line prints its code in hex. This checks that std::wcout is left in decimal, where
// 255 would otherwise come out as "ff".
TEST(FrontEnd, ConsoleStaysDecimalAfterAFailureLine)
{
    g_raise = [] { throw winrt::hresult_error(kFail, L"x"); };
    g_suspend_first = false;
    RunWith({L"Ombrane", L"in", L"out"}, FakePipelineAsync);
    g_raise = nullptr;
    ConsoleCapture console;
    std::wcout << 255;
    EXPECT_EQ(console.text(), "255");
}

// The program itself, as scripts see it: exact bytes on standard output,
// nothing on standard error.
TEST(OmbraneProcess, ConsoleBytesAndExitCodes)
{
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    testsupport::WriteBytes(dir.file("\xC3\xA9t\xC3\xA9.3mf"), {});
    // OMBRANE_EXE is the built program's path. It is prepended as argv[0] below.
    const std::string exe = OMBRANE_EXE;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Never created, so loading fails with the generic "file not found" line.
    const std::string missing = dir.file("absent.3mf");
    const std::string folder = dir.file("folder");
    // The expected lines show the output argument without an extension gaining ".3mf", while
    // "out.3MF" is printed unchanged.
    const Case cases[] = {
        {"no argument", {}, kBanner + kUsage, 1},
        {"one argument", {"a.3mf"}, kBanner + kUsage, 1},
        {"missing input, words after the paths",
         {missing, "sortie \xC3\xA0", "extra"},
         kBanner + "[Args] Input=" + missing + "\n[Args] Output=sortie \xC3\xA0.3mf\n" +
             "[HRESULT] 0x80004005 : Fichier 3MF introuvable.\n",
         2},
        {"folder as input",
         {folder, "out.3MF"},
         kBanner + "[Args] Input=" + folder + "\n[Args] Output=out.3MF\n[Load] " + folder + "\n[Load] Size=" +
             "[HRESULT] 0x80004005 : filesystem error: cannot get file size: Is a directory [" + folder + "]\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunResult run = testsupport::Run(argv);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        // Scripts rely on every failure line going to standard output, so standard error must stay
        // empty.
        EXPECT_EQ(run.err, "");
    }
}

// Memory exhausted before the pipeline can start, where nothing has been
// written yet: the out-of-memory line alone, not the usage line or the code
// of a generic failure.
TEST(OmbraneProcess, ExhaustedMemoryBeforeThePipelineIsNamedAsSuch)
{
    // Skipped under a sanitizer, since one cannot run under an address-space cap.
    if (testsupport::kUnderSanitizer) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    testsupport::TempDir dir;
    const std::string missing = dir.file("absent.3mf"), out = dir.file("out.3mf");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    };
    // A worker's stack is as large as the stack limit: 4 GiB cannot be
    // mapped within 1 GiB of address space.
    const std::string no_thread = "ulimit -s 4194304; ulimit -v 1048576; exec \"$0\" \"$1\" \"$2\"";
    // Under "sh -c", OMBRANE_EXE becomes $0 and the two paths $1 and $2. exec keeps the ulimits
    // for the program itself.
    const Case cases[] = {
        {"the argument list cannot be read", {OMBRANE_EXE, missing, out},
         {"LD_PRELOAD=" MESHTOOLS_NO_MEMORY_FOR_ARGUMENTS_LIB}},
        {"the worker thread cannot start", {"/bin/sh", "-c", no_thread, OMBRANE_EXE, missing, out}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RunResult run = testsupport::Run(c.argv, c.env);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "[STD] std::bad_alloc\n");
        EXPECT_EQ(run.err, "");
        // Failing this early must not leave a created output file behind.
        EXPECT_FALSE(testsupport::FileExists(out));
    }
}

TEST(OmbraneProcess, PipesAndDevicesFailWithoutBlocking)
{
    testsupport::TempDir dir;
    const std::string pipe = dir.file("pipe.3mf");
    // Mode 0600 FIFO: opening it for reading with no writer would block, so the program must fail
    // instead of waiting.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& input : {pipe, std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        testsupport::RunResult run = testsupport::Run({OMBRANE_EXE, input, dir.file("out")});
        EXPECT_EQ(run.status, 2);
        // Only the prefix is checked: the failure must come right after the size label, with the
        // generic code.
        EXPECT_NE(run.out.find("[Load] Size=[HRESULT] 0x80004005 : "), std::string::npos) << run.out;
    }
    const std::string model = std::string(MESHTOOLS_CORPUS_DIR) + "/MUSTPASS_Chapter3.2b_UnitsMeasurementMM.3mf";
    ASSERT_TRUE(std::filesystem::is_regular_file(model)) << "missing fixture " << model;
    // A valid model saved to the FIFO, which has no reader, must fail the save with exit 2.
    testsupport::RunResult run = testsupport::Run({OMBRANE_EXE, model, pipe});
    EXPECT_EQ(run.status, 2);
    const std::string tail = "[HRESULT] 0x80004005 : Impossible de cr\xC3\xA9" "er le fichier de sortie.\n";
    ASSERT_GE(run.out.size(), tail.size());
    // Only the tail is compared, because the lines before it depend on the model.
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    // No "[Save] " line may appear, so the save is never reported before it fails.
    EXPECT_EQ(run.out.find("[Save] "), std::string::npos);
}

TEST(OmbraneProcess, RepeatedRunsEndWithTheirExitCode)
{
    testsupport::TempDir dir;
    const std::string missing = dir.file("absent.3mf");
    int wrong = 0;
    // 500 runs each of the usage and missing-input paths. Wrong statuses are counted rather than
    // asserted one by one, so a rare wrong exit still gives one clear failure.
    for (int i = 0; i < 500; i++) {
        if (testsupport::Run({OMBRANE_EXE}).status != 1) wrong++;
        if (testsupport::Run({OMBRANE_EXE, missing, dir.file("out")}).status != 2) wrong++;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(OmbraneProcess, ClosedConsoleDoesNotStopTheSave)
{
    const std::string model = std::string(MESHTOOLS_CORPUS_DIR) + "/MUSTPASS_Chapter3.2b_UnitsMeasurementMM.3mf";
    ASSERT_TRUE(std::filesystem::is_regular_file(model)) << "missing fixture " << model;
    testsupport::TempDir dir;
    const std::string output = dir.file("saved.3mf");
    // Standard output is a pipe whose reader has already gone.
    int fds[2];
    // Writing to a pipe whose read end is closed raises SIGPIPE by default, so the program's
    // console writes must not end the process.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end replaces standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string exe = OMBRANE_EXE;
    std::vector<char*> argv = {exe.data(), const_cast<char*>(model.c_str()), const_cast<char*>(output.c_str()),
                               nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // A death by SIGPIPE would show up here with its signal number.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    // A non-empty output file shows the save finished even though every console write failed.
    EXPECT_GT(testsupport::ReadBytes(output).size(), 0u);
}
