// README examples: marked fenced blocks parsed in order, run by bash in a
// scratch folder laid out like the repository's root, outputs compared
// line by line.
#include "doc_examples.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "test_support.h"

namespace testsupport {

namespace {

// The three UTF-8 bytes of the ellipsis, which is why LineMatches steps past each one with "+ 3".
const char kEllipsis[] = "\xE2\x80\xA6";  // "…" in UTF-8

// Each piece up to a newline becomes a line without its newline; a trailing newline adds no empty
// last line, so "a\nb\n" and "a\nb" both give two lines and "" gives none.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Strips spaces, tabs and carriage returns from both ends; a string made only of those gives "".
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Single quotes for bash, each quote in s closed, escaped and reopened.
std::string ShellQuote(const std::string& s)
{
    std::string q = "'";
    // For example it's becomes 'it'\''s', which bash reads back as the same text whatever other
    // characters it holds.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string CompareOutput(const DocStep& want, const std::string& got)
{
    const std::vector<std::string> w = SplitLines(want.body), g = SplitLines(got);
    for (size_t i = 0; i < w.size() || i < g.size(); i++) {
        const std::string* wl = i < w.size() ? &w[i] : nullptr;
        const std::string* gl = i < g.size() ? &g[i] : nullptr;
        if (wl && gl && LineMatches(*wl, *gl)) continue;
        return "line " + std::to_string(want.line) + ": output line " + std::to_string(i + 1) + " is \"" +
               (gl ? *gl : "(none)") + "\", the README says \"" + (wl ? *wl : "(none)") + "\"; whole output:\n" +
               got;
    }
    return "";
}

}  // namespace

std::vector<DocStep> ParseDocSteps(const std::string& markdown)
{
    const std::vector<std::string> lines = SplitLines(markdown);
    std::vector<DocStep> steps;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string mark = Trim(lines[i]);
        // A starts-with test; a line with this prefix that fits none of the three forms below
        // stays kBad but still takes its block.
        if (mark.rfind("<!-- example", 0) != 0) continue;
        DocStep step{DocStep::kBad, "", "", (int)i + 1};
        const std::string file_tag = "<!-- example file: ";
        if (mark == "<!-- example -->") {
            step.kind = DocStep::kRun;
        } else if (mark == "<!-- example output -->") {
            step.kind = DocStep::kOutput;
        } else if (mark.rfind(file_tag, 0) == 0 && mark.size() > file_tag.size() + 4 &&
                   mark.compare(mark.size() - 4, 4, " -->") == 0) {
            // The name lies between the tag and the closing " -->"; the size check above keeps at
            // least one character there.
            step.kind = DocStep::kFile;
            step.name = Trim(mark.substr(file_tag.size(), mark.size() - file_tag.size() - 4));
        }
        // The fence must begin the very next line, with no indent; otherwise the step is kBad and
        // nothing is consumed, so scanning goes on from the next line.
        if (i + 1 >= lines.size() || lines[i + 1].rfind("```", 0) != 0) {
            step.kind = DocStep::kBad;
            steps.push_back(step);
            continue;
        }
        size_t end = i + 2;
        while (end < lines.size() && Trim(lines[end]) != "```") end++;
        // An unclosed block runs to the end of the document and is kept as kBad with the lines it
        // collected.
        if (end == lines.size()) step.kind = DocStep::kBad;
        for (size_t k = i + 2; k < end; k++) step.body += lines[k] + "\n";
        steps.push_back(step);
        // Resuming after the closing fence keeps a marker inside a block from being read as a
        // step.
        i = end;
    }
    return steps;
}

bool LineMatches(const std::string& want, const std::string& got)
{
    size_t star = want.find(kEllipsis);
    if (star == std::string::npos) return want == got;
    // Literal pieces between the wildcards, each found leftmost after the last.
    if (got.compare(0, star, want, 0, star) != 0) return false;
    size_t at = star, from = star + 3;
    for (;;) {
        size_t next = want.find(kEllipsis, from);
        if (next == std::string::npos) {
            const std::string tail = want.substr(from);
            return got.size() >= at + tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        }
        const std::string piece = want.substr(from, next - from);
        size_t found = got.find(piece, at);
        if (found == std::string::npos) return false;
        at = found + piece.size();
        from = next + 3;
    }
}

std::vector<std::string> RunDocExamples(const std::string& markdown,
                                        const std::vector<std::pair<std::string, std::string>>& programs)
{
    std::vector<std::string> problems;
    TempDir work, bin;
    const std::string tools = std::string(MESHTOOLS_SOURCE_DIR) + "/tools";
    // README commands that name tools/ relative to the working folder reach the source tree's
    // tools folder through this link.
    if (symlink(tools.c_str(), work.file("tools").c_str()) != 0) return {"cannot link " + tools};
    // Each program is reached on the PATH through a link under the name a reader would type.
    for (const auto& [name, file] : programs)
        if (symlink(file.c_str(), bin.file(name).c_str()) != 0) return {"cannot link " + file};

    const std::vector<DocStep> steps = ParseDocSteps(markdown);
    bool ran = false, have_output = false;
    std::string last_output;
    for (const DocStep& step : steps) {
        const std::string where = "line " + std::to_string(step.line) + ": ";
        switch (step.kind) {
        case DocStep::kBad:
            problems.push_back(where + "an example comment that is not followed by a whole fenced block, "
                                       "or names no kind of step");
            break;
        case DocStep::kFile: {
            std::ofstream out(work.file(step.name), std::ios::binary);
            out << step.body;
            if (!out) problems.push_back(where + "cannot write " + step.name);
            break;
        }
        case DocStep::kRun: {
            ran = true;
            // Each run is a fresh bash in the same folder, so files carry over between steps but
            // variables and cd do not; set -eo pipefail stops at the first failing command, and
            // exec 2>&1 sends both streams down one pipe so their lines keep the order they were
            // printed in.
            const std::string script = "set -eo pipefail\ncd " + ShellQuote(work.path()) +
                                       "\nexport PATH=" + ShellQuote(bin.path()) + ":\"$PATH\"\nexec 2>&1\n" +
                                       step.body;
            RunResult r = Run({"/bin/bash", "-c", script});
            // Kept even when the run fails, so a following output block is still compared.
            last_output = r.out + r.err;
            have_output = true;
            if (r.status != 0)
                problems.push_back(where + "the commands end with status " + std::to_string(r.status) +
                                   "; output:\n" + last_output);
            break;
        }
        case DocStep::kOutput:
            if (!have_output) {
                problems.push_back(where + "an output block with no run before it");
                break;
            }
            if (std::string diff = CompareOutput(step, last_output); !diff.empty()) problems.push_back(diff);
            // One run feeds at most one output block; a second output block needs another run
            // before it.
            have_output = false;
            break;
        }
    }
    // A document whose examples only write files, or that has no examples, fails here.
    if (!ran) problems.push_back("no example to run");
    return problems;
}

}  // namespace testsupport
