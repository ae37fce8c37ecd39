// Ombrane on packages whose model part holds one very long start tag: many
// attributes on one <vertex>, one long foreign attribute value, one long
// object name, each at 1x, 3x and 10x, and a 1 GiB attribute value. Every
// package is made here (never stored); each given Ombrane runs on each, in
// turn, and the figures are whole-process wall seconds and peak memory,
// medians of the runs. With two programs the two columns come from one run
// of the bench, side by side.
//   bench_ombrane_long_token OMBRANE [OTHER_OMBRANE] [--runs N] [--no-gib]
//   bench_ombrane_long_token --write DIR      (the packages only)
// The packages are made once into DIR (default: the temp folder's
// ombrane_long_token_bench) and used again by later runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "io/zip_package.h"

using namespace ombrane::platform;

namespace {

// The model's opening up to inside <resources>, binding a second prefix q so that an attribute
// under q is foreign to the core namespace; each maker appends its own <object> start tag after
// it.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
    "xmlns:q=\"urn:example:unknown\">\n<resources>\n";
// A closed tetrahedron of four vertices and four triangles, used after an object start tag whose
// long value is the measured token.
const char* kMesh =
    "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
    "<vertex x=\"0\" y=\"1\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"1\"/></vertices>\n<triangles>"
    "<triangle v1=\"0\" v2=\"2\" v3=\"1\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"
    "<triangle v1=\"0\" v2=\"3\" v3=\"2\"/><triangle v1=\"1\" v2=\"2\" v3=\"3\"/></triangles></mesh>";
// Closes the object the caller opened, then the resources; the build item names object 1, the id
// every object tag here carries.
const char* kTail = "</object>\n</resources>\n<build><item objectid=\"1\"/></build>\n</model>\n";

// The model text as pieces made on demand: a literal, then count pieces
// from a maker, then a literal; never held whole.
class TextProducer : public ZipProducer {
public:
    // Every piece is made once here only to sum the sizes, and again when read, so make must give
    // the same text for each index each time, or Size would not match what Read yields.
    TextProducer(std::string before, uint64_t count, std::function<void(uint64_t, std::string&)> make,
                 std::string after)
        : before_(std::move(before)), after_(std::move(after)), count_(count), make_(std::move(make))
    {
        std::string piece;
        for (uint64_t i = 0; i < count_; i++) {
            piece.clear();
            make_(i, piece);
            size_ += piece.size();
        }
        size_ += before_.size() + after_.size();
    }
    uint64_t Size() override { return size_; }
    // Read emits before_ only once Rewind has staged it, so Rewind must come before the first
    // Read; it also restarts the text from the top.
    void Rewind() override
    {
        next_ = 0;
        stage_ = before_;
        at_ = 0;
        after_done_ = false;
    }
    // Fills buf to cap unless the text runs out, so a short count means the end and a zero count
    // follows once after_ is drained.
    size_t Read(uint8_t* buf, size_t cap) override
    {
        size_t n = 0;
        while (n < cap) {
            // The staged text is spent: refill it from the pieces, or, when none remain, stage
            // after_ once and then stop.
            if (at_ == stage_.size()) {
                stage_.clear();
                at_ = 0;
                // Pieces are gathered up to 64 KiB at a time.
                while (next_ < count_ && stage_.size() < 65536) make_(next_++, stage_);
                if (stage_.empty()) {
                    if (after_done_) break;
                    stage_ = after_;
                    after_done_ = true;
                    continue;
                }
            }
            // Copies the lesser of the room left in buf and the staged bytes not yet copied.
            size_t k = std::min(cap - n, stage_.size() - at_);
            std::memcpy(buf + n, stage_.data() + at_, k);
            n += k;
            at_ += k;
        }
        return n;
    }

private:
    // stage_ holds the current run of text and at_ the offset of its first unread byte; next_ is
    // the index of the next piece to make, and after_done_ tells whether after_ has been staged.
    std::string before_, after_;
    uint64_t count_, size_ = 0, next_ = 0;
    std::function<void(uint64_t, std::string&)> make_;
    std::string stage_;
    size_t at_ = 0;
    bool after_done_ = false;
};

// Writes a three-part package: content types, a relationship pointing at the model part, and the
// model drawn from the producer; the whole archive WriteZip returns is held in memory before it
// reaches the file.
void WritePackage(const std::string& path, TextProducer& model)
{
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>"
        "</Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
        "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
    std::vector<uint8_t> zip = WriteZip({
        {"[Content_Types].xml", reinterpret_cast<const uint8_t*>(types.data()), types.size()},
        {"_rels/.rels", reinterpret_cast<const uint8_t*>(rels.data()), rels.size()},
        {"3D/3dmodel.model", nullptr, 0, &model},
    });
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
}

// One long run of a repeated character, made 64 KiB at a time.
void Repeat(uint64_t bytes, const char* before, const char* after, const std::string& path)
{
    const uint64_t piece = 65536;
    // Rounds up: 10 MB is 10,000,000 bytes, 152.6 pieces of 64 KiB, so 153 pieces.
    uint64_t count = (bytes + piece - 1) / piece;
    TextProducer model(before, count,
                       [bytes, piece](uint64_t i, std::string& out) {
                           // Every piece but the last is full; for 10 MB the last holds 10,000,000
                           // − 152 × 65,536 = 38,528 bytes.
                           out.append(size_t(std::min(piece, bytes - i * piece)), 'a');
                       },
                       after);
    WritePackage(path, model);
}

// Puts n attributes a0="0", a1="0", … into the first vertex's start tag after its coordinates; the
// suffix closes that tag and completes the same tetrahedron as kMesh.
void Attributes(uint64_t n, const std::string& path)
{
    TextProducer model(std::string(kHead) +
                           "<object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"",
                       n, [](uint64_t i, std::string& out) { out += " a" + std::to_string(i) + "=\"0\""; },
                       "/><vertex x=\"1\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>"
                       "<vertex x=\"0\" y=\"0\" z=\"1\"/></vertices>\n<triangles>"
                       "<triangle v1=\"0\" v2=\"2\" v3=\"1\"/><triangle v1=\"0\" v2=\"1\" v3=\"3\"/>"
                       "<triangle v1=\"0\" v2=\"3\" v3=\"2\"/><triangle v1=\"1\" v2=\"2\" v3=\"3\"/>"
                       "</triangles></mesh>" + std::string(kTail));
    WritePackage(path, model);
}

// series and size label a row of the table; make writes the package to the given path.
struct Package {
    std::string series, size, file;
    std::function<void(const std::string&)> make;
};

// The order is fixed and main's ratios depend on it: entries 0 to 2 are the attribute counts, 3 to
// 5 the foreign values, 6 to 8 the names, and 9 the 1 GiB value when gib is set.
std::vector<Package> Packages(bool gib)
{
    // Sizes in MB are decimal, while the 1 GiB entry is 2^30 bytes.
    const uint64_t mb = 1000000;
    std::vector<Package> out;
    for (uint64_t n : {1000000ull, 3000000ull, 10000000ull})
        out.push_back({"attributes on one <vertex>", std::to_string(n / 1000000) + "M",
                       "attrs-" + std::to_string(n / 1000000) + "M.3mf",
                       [n](const std::string& p) { Attributes(n, p); }});
    std::string foreign = std::string(kHead) + "<object id=\"1\" type=\"model\" q:blob=\"";
    std::string rest = std::string("\">") + kMesh + kTail;
    for (uint64_t m : {10ull, 30ull, 100ull})
        out.push_back({"one unknown-namespace attribute value", std::to_string(m) + " MB",
                       "foreign-" + std::to_string(m) + "MB.3mf",
                       [=](const std::string& p) { Repeat(m * mb, foreign.c_str(), rest.c_str(), p); }});
    std::string named = std::string(kHead) + "<object id=\"1\" type=\"model\" name=\"";
    for (uint64_t m : {10ull, 30ull, 100ull})
        out.push_back({"one object name value", std::to_string(m) + " MB", "name-" + std::to_string(m) + "MB.3mf",
                       [=](const std::string& p) { Repeat(m * mb, named.c_str(), rest.c_str(), p); }});
    if (gib)
        out.push_back({"one unknown-namespace attribute value", "1 GiB", "foreign-1GiB.3mf",
                       [=](const std::string& p) { Repeat(1ull << 30, foreign.c_str(), rest.c_str(), p); }});
    return out;
}

struct Outcome {
    double wall = 0, peak_mib = 0;
    // Holds the exit code, the negated signal number when the child was killed, or −1 if never
    // set.
    int status = -1;
    std::string last_line;
};

Outcome RunOnce(const std::string& exe, const std::string& in, const std::string& out_path, const std::string& log)
{
    // The output is removed before and after each run, so no run sees the file an earlier run
    // left.
    std::filesystem::remove(out_path);
    std::fflush(stdout);  // the child must not write our buffered lines again
    auto t0 = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        // Only the child's stdout goes to the log; 126 and 127 mark a log that could not open and
        // a program that could not start.
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        if (!f) _exit(126);
        execl(exe.c_str(), exe.c_str(), in.c_str(), out_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the resources of this child alone; on Linux ru_maxrss is in KiB, hence the
    // division to MiB.
    wait4(child, &status, 0, &ru);
    Outcome o;
    // The time runs from before fork to after the wait, so process start-up is counted.
    o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.peak_mib = ru.ru_maxrss / 1024.0;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::ifstream text(log);
    // Keeps only the last line the child printed, shown when its run fails.
    for (std::string line; std::getline(text, line);) o.last_line = line;
    std::filesystem::remove(out_path);
    return o;
}

// Takes a copy so the caller's order stays; for an even count it picks the upper middle; runs is
// at least 1, so v is never empty.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> exes;
    int runs = 3;
    bool gib = true;
    std::string write_dir;
    // Any argument not taken as an option is a program path, including a final --runs or --write
    // that lacks its value.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-gib") gib = false;
        else if (a == "--write" && i + 1 < argc) write_dir = argv[++i];
        else exes.push_back(a);
    }
    if (exes.empty() && write_dir.empty()) {
        std::fprintf(stderr, "usage: %s OMBRANE [OTHER_OMBRANE] [--runs N] [--no-gib] | --write DIR\n", argv[0]);
        return 2;
    }
    std::string dir = write_dir.empty() ? (std::filesystem::temp_directory_path() / "ombrane_long_token_bench").string()
                                        : write_dir;
    std::filesystem::create_directories(dir);
    std::vector<Package> packages = Packages(gib);
    for (const Package& p : packages) {
        std::string path = dir + "/" + p.file;
        // A package already present in dir is used as is.
        if (!std::filesystem::exists(path)) p.make(path);
    }
    // With only --write the packages are made and nothing runs; with programs given too, they run
    // on the packages in that folder.
    if (exes.empty()) return 0;

    std::printf("%-38s %-6s", "series (one start tag)", "size");
    for (size_t e = 0; e < exes.size(); e++) std::printf(" | program %zu: s, peak MiB, exit", e + 1);
    std::printf("\n");
    std::vector<std::vector<double>> medians(exes.size());
    for (const Package& p : packages) {
        std::string in = dir + "/" + p.file;
        std::vector<std::vector<Outcome>> got(exes.size());
        // Programs in turn, run after run: a drift of the machine's speed
        // touches both columns alike.
        for (int r = 0; r < runs; r++)
            for (size_t e = 0; e < exes.size(); e++)
                got[e].push_back(RunOnce(exes[e], in, dir + "/out.3mf", dir + "/console.txt"));
        std::printf("%-38s %-6s", p.series.c_str(), p.size.c_str());
        for (size_t e = 0; e < exes.size(); e++) {
            std::vector<double> wall, peak;
            for (const Outcome& o : got[e]) {
                wall.push_back(o.wall);
                peak.push_back(o.peak_mib);
            }
            medians[e].push_back(Median(wall));
            // The exit code shown is the last run's, while the time and memory are medians.
            std::printf(" | %8.3f s %7.0f MiB  %d", Median(wall), Median(peak), got[e].back().status);
        }
        std::printf("\n");
        for (size_t e = 0; e < exes.size(); e++)
            if (got[e].back().status != 0) std::printf("    program %zu: %s\n", e + 1, got[e].back().last_line.c_str());
    }
    // 10x over 1x for each series, and 1 GiB over the 100 MB value.
    std::printf("\nratios (median wall):");
    for (size_t e = 0; e < exes.size(); e++) {
        const std::vector<double>& m = medians[e];
        std::printf("\n  program %zu: attributes 10x/1x %.1f, foreign value 10x/1x %.1f, name 10x/1x %.1f", e + 1,
                    m[2] / m[0], m[5] / m[3], m[8] / m[6]);
        // Entry 9 is the 1 GiB value, set against entry 5, the 100 MB foreign value.
        if (gib) std::printf(", 1 GiB / 100 MB value %.1f", m[9] / m[5]);
    }
    std::printf("\n");
    return 0;
}
