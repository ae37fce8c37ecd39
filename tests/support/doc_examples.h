// The examples of a README, run as a reader would run them. A fenced block
// right after one of these comment lines is an example step:
//   <!-- example file: NAME -->   the block is saved as NAME
//   <!-- example -->              the block is run by bash
//   <!-- example output -->       what the run before it prints, standard
//                                 output and error together; "…" in a line
//                                 stands for any text
// Steps run in order in one fresh folder where tools/ is the repository's
// tools folder and the given programs are on the PATH.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct DocStep {
    // kBad: a comment that starts "<!-- example" but is none of the
    // three, or one that no fenced block follows.
    enum Kind { kFile, kRun, kOutput, kBad } kind;
    std::string name;  // kFile: the file name
    std::string body;  // the block's lines, each ending in "\n"
    int line;          // of the comment, from 1
};

// The steps in document order.
std::vector<DocStep> ParseDocSteps(const std::string& markdown);

// True when got is want, where each "…" in want matches any run of text.
bool LineMatches(const std::string& want, const std::string& got);

// Runs every step of markdown; programs are (name on the PATH, file) pairs.
// One line per problem: a run that ends with a status other than 0, output
// that differs, a malformed step, or no run step at all. Empty when the
// examples work as written.
std::vector<std::string> RunDocExamples(const std::string& markdown,
                                        const std::vector<std::pair<std::string, std::string>>& programs);

}  // namespace testsupport
