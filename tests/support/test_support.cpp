// Scratch folders, child processes and file bytes for the test suites.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, copied into each child's.
extern char** environ;

namespace testsupport {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "meshtools-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the folder's real name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
    // left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The child side of a run with a file-size limit: posix_spawn cannot set
// one. Only async-signal-safe calls between fork and exec.
// Reads a child's two streams to their ends into result, and closes them.
static void ReadToEnds(int out_fd, int err_fd, RunResult* result)
{
    // Both pipes are drained together, so a child that fills one while the other stays empty never
    // blocks; a stream ends when read gives 0 or fails, and its descriptor is closed and set to
    // -1, which poll then skips.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, (size_t)got);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
}

static pid_t ForkWithLimit(char* const* args, char* const* envp, int out_fd, int err_fd, int64_t limit)
{
    // The parent gets the child's pid, or -1 with errno set.
    pid_t pid = fork();
    if (pid != 0) return pid;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // With the default action a write past the limit kills the child by SIGXFSZ even when the test
    // process ignores that signal, since an ignored signal stays ignored across exec.
    sigaction(SIGXFSZ, &dfl, nullptr);
    rlimit rl = {(rlim_t)limit, (rlim_t)limit};
    int in_fd = open("/dev/null", O_RDONLY);
    // Any failure here ends the child with 127, which the caller sees as an exit status, not as an
    // exception.
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0 || in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0)
        _exit(127);
    // The pipes were made with O_CLOEXEC, so only the copies on 1 and 2 survive exec.
    execve(args[0], args, envp);
    _exit(127);
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    RunOptions options;
    options.env = env;
    return Run(argv, options);
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of any program started meanwhile; the child gets its
    // own copies on 1 and 2, which do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<char*> args;
    // exec takes char*, but the strings are never changed; argv outlives the spawn since the
    // caller holds it.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    // The added entries follow the inherited ones and remove none, even one with the same name.
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const std::string& e : options.env) env_store.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    // A limit needs the fork path, since posix_spawn cannot set one.
    if (options.file_size_limit >= 0) {
        pid = ForkWithLimit(args.data(), envp.data(), out_pipe[1], err_pipe[1], options.file_size_limit);
        // fork reports through errno and posix_spawn through its return value; either way the
        // error lands in rc for the message below.
        if (pid < 0) rc = errno;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    // The parent's write ends must be closed before reading, or the pipes never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + strerror(rc));
    }

    RunResult result;
    ReadToEnds(out_pipe[0], err_pipe[0], &result);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal gives -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// Both streams of a child read to their ends, on a thread of their own so
// that the tracer never waits on them.
class StreamReader {
public:
    // Reading starts at construction and the destructor joins, so leaving the scope in RunTraced,
    // early returns included, waits until both streams have ended.
    StreamReader(int out_fd, int err_fd, RunResult* result)
        : thread_([=] { ReadToEnds(out_fd, err_fd, result); })
    {
    }
    ~StreamReader() { thread_.join(); }

private:
    std::thread thread_;
};

// Runs argv under ptrace, every thread stopped at each system call's entry
// and exit; at each stop, kill_here(pid) says whether to kill the child
// (SIGKILL) while it stands there. Only async-signal-safe calls between
// fork and exec.
static RunResult RunTraced(const std::vector<std::string>& argv, const std::function<bool(pid_t)>& kill_here)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child sets up its standard streams, asks to be traced, then stops itself so the tracer
    // can set its options before exec runs anything.
    const pid_t pid = fork();
    if (pid == 0) {
        int in_fd = open("/dev/null", O_RDONLY);
        if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        // Stopped until the tracer has set its options.
        kill(getpid(), SIGSTOP);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }

    RunResult result;
    int leader_status = 0;
    {
        StreamReader reader(out_pipe[0], err_pipe[0], &result);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        // A child that could not be traced has ended (127) instead of stopping.
        if (!WIFSTOPPED(st)) {
            ADD_FAILURE() << "cannot trace " << argv[0] << ": it ended before its first stop";
            return result;
        }
        // TRACESYSGOOD adds 0x80 to system-call stops so they differ from a real SIGTRAP;
        // TRACECLONE traces every new thread and child; TRACEEXEC turns exec's SIGTRAP into an
        // event stop; EXITKILL kills the child if the tracer dies.
        const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)options) != 0) {
            const int error = errno;
            kill(pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            ADD_FAILURE() << "cannot trace " << argv[0] << ": " << strerror(error);
            return result;
        }
        // Threads whose first stop (the SIGSTOP every traced clone starts
        // with) has been seen.
        std::set<pid_t> started = {pid};
        bool killed = false;
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
        for (;;) {
            // __WALL also reports the traced clones, not only the direct child.
            const pid_t t = waitpid(-1, &st, __WALL);
            if (t < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Only the leader's end stops the loop; other threads and clones ending are passed
            // over.
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                if (t == pid) {
                    leader_status = st;
                    break;
                }
                continue;
            }
            if (!WIFSTOPPED(st)) continue;
            int deliver = 0;
            const int sig = WSTOPSIG(st);
            if (!started.count(t)) {
                started.insert(t);
                // A clone's first stop is the SIGSTOP it starts with, swallowed here; any other
                // first signal is passed on to it.
                if (sig != SIGSTOP) deliver = sig;
            } else if (sig == (SIGTRAP | 0x80)) {
                // kill_here is asked, with the leader's pid, at every system-call entry and exit
                // of any thread until it first says yes; after the kill, stops are only drained
                // until the leader's end is seen.
                if (!killed && kill_here(pid)) {
                    kill(pid, SIGKILL);
                    killed = true;
                }
            } else if ((st >> 16) == 0) {
                deliver = sig;  // a signal for the program, not an event stop
            }
            // Each stopped thread is resumed to its next system-call stop.
            ptrace(PTRACE_SYSCALL, t, nullptr, (void*)(long)deliver);
        }
    }
    // A killed child gives -1; one that exits by itself gives its exit status.
    result.status = WIFEXITED(leader_status) ? WEXITSTATUS(leader_status) : -1;
    return result;
}

// The entries of folder, as sorted names.
static std::vector<std::string> EntriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    // Sorted so HoldsNewFile can binary_search the list and two listings of the same names compare
    // equal.
    std::sort(names.begin(), names.end());
    return names;
}

// True when pid holds open a regular file of at least min_bytes in folder
// under none of the names earlier holds (an unnamed one shows as
// "<folder>/#<inode> (deleted)").
static bool HoldsNewFile(pid_t pid, const std::string& folder, const std::vector<std::string>& earlier,
                         uint64_t min_bytes)
{
    // Each entry here is a link to what that descriptor of pid holds.
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        const std::string link = fd_dir + "/" + e->d_name;
        char target[4096];
        // readlink does not end the text with 0, hence the one byte kept free for the 0 set below.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        const std::string path = target;
        // Link targets are absolute, resolved paths, which is why KillWhileWriting passes a
        // canonical folder; descriptors outside it, such as the standard streams, are skipped.
        if (path.compare(0, folder.size() + 1, folder + "/") != 0) continue;
        // A name the folder held before the run is not new; an unnamed file's "#inode (deleted)"
        // never matches one.
        if (std::binary_search(earlier.begin(), earlier.end(), path.substr(folder.size() + 1))) continue;
        struct stat st;
        // stat on the link reaches the open file itself, named or not, and gives its present size.
        if (stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size < min_bytes) continue;
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

int KillWhileWriting(const std::vector<std::string>& argv, const std::string& output,
                     const std::vector<uint8_t>& earlier, const std::vector<uint8_t>& written,
                     const std::function<void(const RunResult&)>& on_killed)
{
    const std::filesystem::path out(output);
    // canonical needs the folder to exist and resolves its links, so its paths compare with the
    // /proc link targets.
    const std::string folder = std::filesystem::canonical(out.parent_path()).string();
    const std::string out_name = out.filename().string();
    int killed = 0;
    for (const WriteKillPoint& point : kWriteKillPoints) {
        SCOPED_TRACE(point.name);
        // Every run starts from the same earlier bytes in output.
        WriteBytes(output, earlier);
        const std::vector<std::string> before = EntriesOf(folder);
        // For example, share 0.25 with 1000 bytes written gives 250; share 0 gives 0, so any new
        // regular file stops the run at once.
        const uint64_t min_bytes = (uint64_t)(point.share * (double)written.size());
        const RunResult r = RunTraced(argv, [&](pid_t pid) {
            // For the named point, the run stops at the first system call where the folder's names
            // differ from before.
            if (point.named) return EntriesOf(folder) != before;
            return HoldsNewFile(pid, folder, before, min_bytes);
        });
        const std::vector<uint8_t> left = ReadBytes(output);
        // Whatever the kill point, output must be left as it was.
        EXPECT_TRUE(left == earlier) << left.size() << " bytes";
        int beside = 0;
        // Every other entry must be a whole copy of written; each is removed so the next run
        // starts with output alone.
        for (const std::string& name : EntriesOf(folder)) {
            if (name == out_name) continue;
            const std::string path = folder + "/" + name;
            const std::vector<uint8_t> bytes = ReadBytes(path);
            EXPECT_TRUE(bytes == written) << name << " holds " << bytes.size() << " bytes";
            std::filesystem::remove(path);
            beside++;
        }
        EXPECT_EQ(beside, point.named ? 1 : 0) << "files left beside the output";
        EXPECT_EQ(r.status, -1) << "not killed";
        // Only killed runs count and reach on_killed.
        if (r.status != -1) continue;
        killed++;
        if (on_killed) on_killed(r);
    }
    return killed;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Reads every byte to end of file; {} is the end iterator.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // trunc drops what the file held, so an empty vector leaves an empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path)
{
    // This overload throws std::filesystem::filesystem_error when the check itself fails, rather
    // than returning false.
    return std::filesystem::exists(path);
}

}  // namespace testsupport
