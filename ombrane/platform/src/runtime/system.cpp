// Command line and apartment stand-ins: the process's arguments quoted and
// split by the usual rules; joining the apartment starts the worker thread.
#include "ombrane/platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "ombrane/platform/async.h"

using ombrane::platform::Utf8ToWide;

namespace {

// A quote is written where the argument is empty or holds blank or quote
// characters; backslashes double only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    // A non-empty argument with no blank or quote characters is appended exactly as it is.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            slashes++;
            continue;
        }
        // Example: a\"b becomes "a\\\"b": the one backslash before the quote becomes two, plus one
        // more to escape the quote.
        if (c == L'"') line.append(2 * slashes + 1, L'\\');
        else line.append(slashes, L'\\');
        slashes = 0;
        line.push_back(c);
    }
    line.append(2 * slashes, L'\\');
    line.push_back(L'"');
}

std::vector<std::wstring> SplitCommandLine(const wchar_t* p)
{
    std::vector<std::wstring> args;
    // The program path: up to the closing quote, or up to blank; backslashes
    // are ordinary characters in it.
    std::wstring program;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) program.push_back(*p);
        // If the closing quote is missing, the program takes the rest of the line.
        if (*p == L'"') ++p;
    } else {
        for (; *p && *p != L' ' && *p != L'\t'; ++p) program.push_back(*p);
    }
    args.push_back(std::move(program));
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        // Blanks at the end of the line do not produce an empty argument.
        if (!*p) break;
        std::wstring arg;
        bool quoted = false;
        // While quoted is set, blanks belong to the argument; quoting can start and stop several
        // times within one argument.
        for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\') {
                    slashes++;
                    ++p;
                }
                if (*p == L'"') {
                    // Before a quote, each pair of backslashes gives one backslash. With an odd
                    // count, the last backslash escapes the quote, which becomes literal; the
                    // loop's ++p then steps past it.
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg.push_back(L'"');
                        continue;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
                // Stepping back one character makes the loop's ++p land on the character that
                // ended the run. After an even count before a quote, that quote is then handled
                // below as a delimiter. Example: \\" gives one backslash and toggles quoting.
                --p;
                continue;
            }
            if (*p == L'"') {
                // A doubled quote inside quotes is one literal quote.
                if (quoted && p[1] == L'"') {
                    arg.push_back(L'"');
                    ++p;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            arg.push_back(*p);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The NUL-separated arguments of this process; 0 or the errno of the
// failing call.
int ReadProcessArguments(std::string& raw)
{
    // The file holds each argument followed by a NUL byte.
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int failed = 0;
    try {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // A read error stops the loop; what was read is left in raw, but the error code is
            // returned.
            if (n < 0) failed = errno;
            if (n <= 0) break;
            raw.append(chunk, size_t(n));
        }
    } catch (...) {
        // raw.append may throw; the descriptor is closed before the exception goes on.
        close(fd);
        throw;
    }
    close(fd);
    return failed;
}

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t)
{
    static std::atomic<bool> joined{false};
    try {
        // Each call starts the worker if it is not already running; starting it twice is harmless.
        winrt::impl::StartLayerThread();
    } catch (const winrt::hresult_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return ombrane::platform::kOutOfMemory;
    }
    // Only the first successful call returns kOk; later ones return kFalse. A failed start does
    // not set joined, so a later successful call still gets kOk.
    return joined.exchange(true) ? ombrane::platform::kFalse : ombrane::platform::kOk;
}

wchar_t* GetCommandLineW()
{
    // This is built on the first call only. If the lambda throws, the static is left uninitialised
    // and the next call tries again; a nullptr result is kept for all later calls.
    static std::wstring* line = []() -> std::wstring* {
        std::string raw;
        int failed = ReadProcessArguments(raw);
        // Exhausted memory is raised, not taken for a line that cannot be read.
        if (failed == ENOMEM) throw std::bad_alloc();
        if (failed != 0) return nullptr;
        auto* text = new std::wstring();
        size_t start = 0;
        // Each NUL ends one argument; bytes after the last NUL are not used.
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] != '\0') continue;
            std::wstring arg = Utf8ToWide(std::string_view(raw).substr(start, i - start));
            // Quotes are stripped from the program path, and it is wrapped in quotes, which
            // matches SplitCommandLine's rule that backslashes are ordinary characters in the
            // program path.
            if (start == 0) {
                std::erase(arg, L'"');
                text->push_back(L'"');
                *text += arg;
                text->push_back(L'"');
            } else {
                text->push_back(L' ');
                AppendQuoted(*text, arg);
            }
            start = i + 1;
        }
        return text;
    }();
    return line ? line->data() : nullptr;
}

wchar_t** CommandLineToArgvW(const wchar_t* command_line, int* count)
{
    if (!command_line) return nullptr;
    std::vector<std::wstring> args = SplitCommandLine(command_line);
    size_t chars = 0;
    for (const std::wstring& a : args) chars += a.size() + 1;
    size_t table = (args.size() + 1) * sizeof(wchar_t*);
    // One block holds the pointer table, followed by the strings, so LocalFree releases everything
    // with a single call. Example: for "a" and "bc", the table has 3 pointers and the text takes 5
    // wide characters.
    void* block = std::malloc(table + chars * sizeof(wchar_t));
    if (!block) throw std::bad_alloc();
    auto** argv = static_cast<wchar_t**>(block);
    auto* text = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + table);
    for (size_t i = 0; i < args.size(); i++) {
        argv[i] = text;
        std::wmemcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    // The table ends with a null pointer, after count entries.
    argv[args.size()] = nullptr;
    if (count) *count = static_cast<int>(args.size());
    return argv;
}

void* LocalFree(void* block)
{
    // This matches the malloc in CommandLineToArgvW.
    std::free(block);
    return nullptr;
}
