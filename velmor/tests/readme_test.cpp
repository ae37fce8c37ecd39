// velmor/README.md against the program: its option table names every option
// with its type and default, and its examples run as written.
#include "core/options.h"
#include "core/params.h"

#include "doc_examples.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// g_par before any test changed it: constant-initialized, so already holding
// the defaults when this copy is made.
const params kDefaults = g_par;

// Reads the whole file byte for byte. A path that cannot be opened inserts nothing and yields an
// empty string, which the option check then reports as a missing table.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Readme()
{
    // Reads the README from the source directory given at build time, not from a copy next to the
    // test binary.
    return ReadText(std::string(MESHTOOLS_SOURCE_DIR) + "/velmor/README.md");
}

std::string Trim(const std::string& s)
{
    // Only spaces and tabs are trimmed, so "  f64 " gives "f64". A cell that is all blanks gives
    // "", because b is npos.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// count is how many rows named the option. It lets a duplicated row be reported even though the
// map keeps only the last row's type and default.
struct Row {
    std::string type, default_text;
    int count = 0;
};

const char kTableHead[] = "| Option | Type | Default |";

// Rows of the README's option table (the table under kTableHead) whose first
// cell is an option name in backticks: name, then type and default from the
// next two cells.
std::map<std::string, Row> OptionRows(const std::string& markdown)
{
    std::map<std::string, Row> rows;
    // Parsing starts at the header. A README without one yields no rows, and the header check in
    // OptionTableProblems reports that.
    size_t head = markdown.find(kTableHead);
    if (head == std::string::npos) return rows;
    std::istringstream in(markdown.substr(head));
    // The table ends at the first line not starting with '|'. A row placed after a blank line is
    // therefore not read, which is the "row after the table" case.
    for (std::string line; std::getline(in, line) && line.rfind("|", 0) == 0;) {
        // The header and separator lines also start with '|', but they are skipped here because
        // they do not start with a backticked option.
        if (line.rfind("| `--", 0) != 0) continue;
        std::vector<std::string> cells;
        std::string cell;
        // Starting at 1 skips the leading pipe. An escaped \| stays inside the cell with its
        // backslash, and text after the last pipe is dropped. For example, "| `--radius` | f64 |
        // 10 |" gives "`--radius`", "f64" and "10".
        for (size_t i = 1; i < line.size(); i++) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                cells.push_back(Trim(cell));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        if (cells.size() < 3) continue;
        // Takes the text between the first backtick and the next one, so "`--radius`" gives
        // "--radius".
        std::string name = cells[0].substr(1, cells[0].find('`', 1) - 1);
        // operator[] reuses an existing entry, so a second row for the same name overwrites type
        // and default while count climbs to 2.
        Row& row = rows[name];
        row.type = cells[1];
        row.default_text = cells[2];
        row.count++;
    }
    return rows;
}

const char* KindName(field_kind kind)
{
    switch (kind) {
    case kF64: return "f64";
    case kI32: return "i32";
    case kI64: return "i64";
    }
    // A kind outside the switch gives "?", which no Type cell should hold, so it is reported as a
    // type mismatch.
    return "?";
}

// The default of opt, read from kDefaults at the offset of its g_par field.
double DefaultOf(const option_def& opt)
{
    // opt.field points into the live g_par, which tests may have changed. The same byte offset
    // into kDefaults reads the value g_par started with.
    const char* field = (const char*)&kDefaults + ((const char*)opt.field - (const char*)&g_par);
    switch (opt.kind) {
    case kF64: return *(const double*)field;
    case kI32: return *(const int32_t*)field;
    case kI64: return (double)*(const int64_t*)field;
    }
    return 0;
}

// One line per disagreement between the README's option rows and the
// program's option table.
std::vector<std::string> OptionTableProblems(const std::string& markdown)
{
    std::vector<std::string> problems;
    // Reported on its own because a missing header also leaves rows empty, so every option then
    // adds its own "no row" line as well.
    if (markdown.find(kTableHead) == std::string::npos) problems.push_back(std::string("no table headed ") + kTableHead);
    std::map<std::string, Row> rows = OptionRows(markdown);
    int count = 0;
    const option_def* table = option_table(&count);
    for (int i = 0; i < count; i++) {
        const option_def& opt = table[i];
        auto row = rows.find(opt.name);
        if (row == rows.end()) {
            problems.push_back(std::string(opt.name) + ": no row in the option table");
            continue;
        }
        if (row->second.count > 1) problems.push_back(std::string(opt.name) + ": more than one row");
        if (row->second.type != KindName(opt.kind))
            problems.push_back(std::string(opt.name) + ": type " + row->second.type + ", the program has " +
                               KindName(opt.kind));
        const std::string& text = row->second.default_text;
        char* end = nullptr;
        // strtod must consume the whole cell. For "10 mm", end stops at " mm" and the row is
        // reported even though 10 matches. An empty cell is reported explicitly, since strtod
        // would read it as 0.
        double value = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || value != DefaultOf(opt))
            problems.push_back(std::string(opt.name) + ": default " + text + ", the program has " +
                               std::to_string(DefaultOf(opt)));
        // Erasing matched rows leaves only rows naming no option for the loop below. Those lines
        // come out sorted by name, as the map orders them.
        rows.erase(row);
    }
    for (const auto& [name, row] : rows) problems.push_back(name + ": a row for an option the program does not have");
    return problems;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

TEST(VelmorReadme, OptionTableMatchesTheProgram)
{
    std::vector<std::string> problems = OptionTableProblems(Readme());
    EXPECT_TRUE(problems.empty()) << Join(problems);
}

// The check itself: each kind of drift, made in a copy of the README, is
// reported under the option's name.
TEST(VelmorReadme, OptionCheckReportsDrift)
{
    // Each case edits only the first occurrence of from in a fresh copy of the README. It expects
    // the reported text among the problems, with the full list printed on failure.
    const std::string readme = Readme();
    struct Case { const char* name; std::string from, to; const char* reported; };
    const Case cases[] = {
        {"row missing", "| `--cg-max` |", "| cg-max |", "--cg-max: no row"},
        {"default changed", "| `--radius` | f64 | 10 |", "| `--radius` | f64 | 12 |", "--radius: default 12"},
        {"default with a unit", "| `--radius` | f64 | 10 |", "| `--radius` | f64 | 10 mm |", "--radius: default"},
        {"type changed", "| `--max-faces` | i64 |", "| `--max-faces` | i32 |", "--max-faces: type i32"},
        {"row for no option", "| `--rim` |", "| `--rims` |", "--rims: a row for an option"},
        {"row twice", "| `--grad` |", "| `--far` |", "--far: more than one row"},
        {"row after the table", "| `--rim-grad` | f64 | 0 |", "\n| `--rim-grad` | f64 | 0 |", "--rim-grad: no row"},
        {"table renamed", "| Option | Type |", "| Name | Type |", "no table headed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = readme;
        size_t at = text.find(c.from);
        // If the README no longer contains from, the case would pass vacuously, so the whole test
        // stops here instead.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        EXPECT_NE(Join(OptionTableProblems(text)).find(c.reported), std::string::npos) << Join(OptionTableProblems(text));
    }
}

TEST(VelmorReadme, ExamplesRunAsDocumented)
{
    // The map binds the command name velmor in the examples to the built executable.
    std::vector<std::string> problems = testsupport::RunDocExamples(Readme(), {{"velmor", VELMOR_EXE}});
    EXPECT_TRUE(problems.empty()) << Join(problems);
}

// The example runner: a wildcard matches any text and only there, and a
// failing command or a differing output is reported.
TEST(DocExamples, LinesMatchWithWildcards)
{
    // The three-byte sequence in want is the wildcard. As the cases show, it spans any run of
    // text, but fixed text around it must match exactly: "12.5 ms" fails, and "ab…ba" does not
    // match "aba" because the prefix and suffix cannot share the middle letter.
    struct Case { const char* want; const char* got; bool match; };
    const Case cases[] = {
        {"total 0.01 s", "total 0.01 s", true},
        {"total 0.01 s", "total 0.02 s", false},
        {"total \xE2\x80\xA6 s", "total 12.5 s", true},
        {"total \xE2\x80\xA6 s", "total 12.5 ms", false},
        {"\xE2\x80\xA6/cube.3mf", "/tmp/x/cube.3mf", true},
        {"\xE2\x80\xA6/cube.3mf", "/tmp/x/cube.3mfx", false},
        {"a \xE2\x80\xA6 b \xE2\x80\xA6 c", "a 1 b 2 c", true},
        {"a \xE2\x80\xA6 b \xE2\x80\xA6 c", "a 1 c 2 b", false},
        {"ab\xE2\x80\xA6" "ba", "aba", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.want) + " / " + c.got);
        EXPECT_EQ(testsupport::LineMatches(c.want, c.got), c.match);
    }
}

TEST(DocExamples, ReportsWhatDoesNotWorkAsWritten)
{
    // A null reported means the markdown must produce no problems at all. Otherwise reported must
    // appear somewhere in the joined problem lines.
    struct Case { const char* name; const char* markdown; const char* reported; };
    const Case cases[] = {
        {"as written", "<!-- example file: a.txt -->\n```\nhi\n```\n<!-- example -->\n```sh\ncat a.txt\n```\n"
                       "<!-- example output -->\n```text\nhi\n```\n", nullptr},
        {"failing command", "<!-- example -->\n```sh\nfalse\n```\n", "status 1"},
        {"failing command mid-block", "<!-- example -->\n```sh\nfalse\necho after\n```\n", "status 1"},
        {"other output", "<!-- example -->\n```sh\necho one\n```\n<!-- example output -->\n```\ntwo\n```\n",
         "is \"one\", the README says \"two\""},
        {"missing line", "<!-- example -->\n```sh\necho one\n```\n<!-- example output -->\n```\none\ntwo\n```\n",
         "is \"(none)\""},
        {"no run", "Just text.\n", "no example to run"},
        {"unknown kind", "<!-- example: run -->\n```sh\ntrue\n```\n<!-- example -->\n```sh\ntrue\n```\n", "line 1:"},
        {"unclosed block", "<!-- example -->\n```sh\ntrue\n", "line 1:"},
        {"output before any run", "<!-- example output -->\n```\n```\n<!-- example -->\n```sh\ntrue\n```\n",
         "no run before it"},
        {"tools and programs", "<!-- example -->\n```sh\ntest -f tools/velmor_to_ply.py\nvelmor 2>/dev/null "
                               "|| test $? = 2\n```\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problems = Join(testsupport::RunDocExamples(c.markdown, {{"velmor", VELMOR_EXE}}));
        // Comparing with "" prints every problem line when the case unexpectedly reports
        // something.
        if (!c.reported)
            EXPECT_EQ(problems, "");
        else
            EXPECT_NE(problems.find(c.reported), std::string::npos) << problems;
    }
}

}  // namespace
