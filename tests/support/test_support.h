// Test tools shared by both programs' suites: scratch folders, running a
// program and capturing what it says, killing it at chosen points of a
// write, whole-file reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temp dir, removed with its contents when
// the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;      // exit status, or -1 when killed by a signal
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs argv[0] with the given arguments (no shell), waits, captures both
// streams. env entries ("NAME=value") are added to the inherited environment.
RunResult Run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {});

struct RunOptions {
    std::vector<std::string> env;  // as for Run
    // The child's file-size limit (RLIMIT_FSIZE) in bytes, set before exec
    // with SIGXFSZ at its default action, as a shell's "ulimit -f" leaves
    // it; negative: inherited.
    int64_t file_size_limit = -1;
};
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options);

// Where KillWhileWriting stops a run: once the new file in the output's
// folder holds at least min_bytes, or once it has a name of its own there.
struct WriteKillPoint {
    const char* name;
    double share;  // min_bytes as a share of the complete file
    bool named;
};
inline constexpr WriteKillPoint kWriteKillPoints[] = {
    {"new file just made", 0, false},
    {"a quarter written", 0.25, false},
    {"half written", 0.5, false},
    {"every byte written", 1, false},
    {"complete file named, not yet renamed", 1, true},
};

// Runs argv once per kill point with earlier in output, under a tracer
// (ptrace) that stops the program at every system call and kills it
// (SIGKILL) at the first stop where it has reached the point: the kill
// lands there whatever the machine's load or speed. The new file is one the
// program holds open in output's folder under no name the folder held
// before the run (an unnamed one included). After every run:
// output holds earlier; the folder holds output alone but, after a kill
// that caught the new file named, that file, which must hold all of written
// and is removed. on_killed sees each killed run. Returns how many runs were
// killed: every one, unless the program never reached a point.
int KillWhileWriting(const std::vector<std::string>& argv, const std::string& output,
                     const std::vector<uint8_t>& earlier, const std::vector<uint8_t>& written,
                     const std::function<void(const RunResult&)>& on_killed = {});

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

}  // namespace testsupport
