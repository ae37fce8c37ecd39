// In-memory zip: bounded reads refuse oversize and damaged entries before
// trusting them; writes are deterministic and read back.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "doc_compare.h"
#include "io/zip_package.h"
#include "sanitizers.h"
#include "test_support.h"

namespace {

using namespace ombrane::platform;
using namespace ombrane_test;

// The string's bytes as they are, for comparing with what an entry reads back.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each ZipInput points into a string of `files` rather than holding its own bytes, so those
// strings must stay alive until WriteZip returns, which they do because the call comes before this
// function ends.
std::vector<uint8_t> Archive(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<ZipInput> in;
    for (const auto& [name, data] : files)
        in.push_back({name, reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return WriteZip(in);
}

// A zip whose one entry inflates to `size` zero bytes, written by libzip
// from a source that makes the zeros as they are asked for.
std::vector<uint8_t> ZeroBomb(const std::string& name, uint64_t size)
{
    // `left` counts the zeros still to hand out; `size` keeps the full count so that each open can
    // start over.
    struct Zeros { uint64_t left, size; };
    Zeros zeros{size, size};
    // The lambda captures nothing, so it converts to the plain function pointer that
    // zip_source_function takes; the state reaches it through `user`.
    auto cb = [](void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
        auto* z = static_cast<Zeros*>(user);
        switch (cmd) {
        // Resetting on open lets libzip read the source more than once and get the full size each
        // time.
        case ZIP_SOURCE_OPEN: z->left = z->size; return 0;
        case ZIP_SOURCE_READ: {
            // Hands out at most what is asked for and what is left: with size 10 and len 8, reads
            // give 8, then 2, then 0, and the 0 ends the data.
            zip_uint64_t n = len < z->left ? len : z->left;
            std::memset(data, 0, size_t(n));
            z->left -= n;
            return zip_int64_t(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        // Reports the uncompressed size, and a fixed modification time so the entry does not take
        // the current time.
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = z->size;
            st->mtime = 0;
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
        // Lists the commands the callback handles; the -1 ends the list.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, -1);
        default: return -1;
        }
    };
    zip_error_t err;
    zip_error_init(&err);
    // An empty growable buffer that zip_close fills with the finished archive.
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    // The archive releases its source when it closes; this extra reference keeps `out` alive after
    // zip_close so the bytes can be read back.
    zip_source_keep(out);
    // `zeros` lives on this stack frame and is read during zip_close, which also happens in this
    // frame.
    zip_file_add(za, name.c_str(), zip_source_function(za, cb, &zeros), 0);
    // Index 0 is the one entry just added; deflate at level 1 turns the long run of zeros into a
    // small archive.
    zip_set_file_compression(za, 0, ZIP_CM_DEFLATE, 1);
    EXPECT_EQ(zip_close(za), 0);
    zip_stat_t st;
    // The stat gives the archive's byte count, and a single read then copies the whole buffer.
    zip_source_stat(out, &st);
    std::vector<uint8_t> bytes(size_t(st.size));
    zip_source_open(out);
    zip_source_read(out, bytes.data(), st.size);
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&err);
    return bytes;
}

// Only the raised code and text matter here, so the entries ReadZip returns are dropped.
Raised Read(const std::vector<uint8_t>& zip, uint64_t max_entry, uint64_t max_total)
{
    return RaisedBy([&] { ReadZip(zip.data(), zip.size(), max_entry, max_total); });
}

TEST(Zip, WritesDeterministicallyAndReadsBack)
{
    std::vector<std::pair<std::string, std::string>> files = {
        {"[Content_Types].xml", "<Types/>"}, {"3D/empty", ""}, {"3D/a.bin", std::string(70000, 'q')}};
    std::vector<uint8_t> zip = Archive(files);
    // A second write of the same files must give identical bytes.
    EXPECT_TRUE(Archive(files) == zip);
    // Bounds of 1 MiB each, far above the entries, so nothing here is refused.
    std::vector<ZipEntry> entries = ReadZip(zip.data(), zip.size(), 1 << 20, 1 << 20);
    ASSERT_EQ(entries.size(), files.size());
    // Entries come back in the order they were written, including the empty one.
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(entries[i].name, files[i].first);
        EXPECT_TRUE(entries[i].bytes == Bytes(files[i].second)) << files[i].first;
    }
}

TEST(Zip, RefusesWhatItCannotTrust)
{
    // Each entry is 1000 bytes uncompressed, which sets the bounds below.
    std::vector<uint8_t> good = Archive({{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')}});
    std::vector<uint8_t> damaged = good;
    // Flip a byte of the first entry's compressed data (after its 30-byte
    // local header and 5-byte name).
    damaged[40] ^= 0xFF;
    struct Case { const char* name; std::vector<uint8_t> zip; uint64_t max_entry, max_total; const char* text; };
    // With entries of 1000 bytes, an entry bound of 999 refuses a.txt, while a bound of 1000
    // passes each entry and a total of 1999 refuses the two together at 2000.
    const Case cases[] = {
        {"not a zip", Bytes("<model/>"), 1 << 20, 1 << 20, "not a zip archive"},
        {"empty file", {}, 1 << 20, 1 << 20, "not a zip archive"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)), 1 << 20, 1 << 20,
         "not a zip archive"},
        {"entry over its bound", good, 999, 1 << 20, "part a.txt is too large"},
        {"entries over the total", good, 1000, 1999, "the package is too large"},
        {"damaged data", damaged, 1 << 20, 1 << 20, "part a.txt is damaged"},
        {"name twice, any case", Archive({{"3D/A.model", "x"}, {"3d/a.MODEL", "y"}}), 1 << 20, 1 << 20,
         "used twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raised r = Read(c.zip, c.max_entry, c.max_total);
        // Every refusal, whatever its cause, raises the same invalid-data code; only the text
        // tells them apart.
        EXPECT_EQ(r.code, kInvalidData);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
}

// The streamed entry has its own bound and stays out of the total; the
// entries held whole keep theirs, and the finder is asked only when a bound
// would refuse.
TEST(Zip, StreamedEntryIsBoundedApart)
{
    const std::string small(40, 's'), mid(90, 'm'), big(300, 'b');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        size_t streamed;       // entry the finder names
        const char* text;      // refusal, or nullptr
        bool asked;            // whether the finder was asked
    };
    // Each entry held whole at most 100 bytes, 150 together; the streamed
    // one at most 400.
    const Case cases[] = {
        {"all within bounds", {{"a", small}, {"m", mid}}, 1, nullptr, false},
        {"streamed over the entry bound", {{"a", small}, {"m", big}, {"c", small}}, 1, nullptr, true},
        {"streamed over its own bound", {{"a", small}, {"m", big + big}}, 1, "part m is too large (600 bytes uncompressed, at most 400)", true},
        {"another over the entry bound", {{"m", big}, {"t", big}}, 0, "part t is too large (300 bytes uncompressed, at most 100)", true},
        {"streamed first, the total passed after it", {{"m", mid}, {"a", mid}, {"b", small}}, 0, nullptr, true},
        {"entries held whole over the total", {{"m", big}, {"a", mid}, {"b", mid}}, 0, "the package is too large (more than 150 bytes uncompressed)", true},
        {"no streamed entry", {{"a", mid}, {"b", mid}}, SIZE_MAX, "the package is too large", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> zip = Archive(c.files);
        int asked = 0;
        // The finder returns the index of the entry to stream and counts its calls; 400 is the
        // streamed entry's own bound.
        const StreamedEntry streamed{400, [&](ZipReader&) {
                                         asked++;
                                         return c.streamed;
                                     }};
        // Building the reader runs every bound check, so its construction alone decides the
        // outcome.
        Raised r = RaisedBy([&] { ZipReader reader(zip.data(), zip.size(), 100, 150, &streamed); });
        if (c.text) {
            EXPECT_EQ(r.code, kInvalidData);
            EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(r.code, 0) << r.text;
        }
        // The finder is asked at most once, and only when a bound would otherwise refuse.
        EXPECT_EQ(asked, c.asked ? 1 : 0);
    }
}

// A model part whose mesh cannot fit: no longer refused for its size, it
// streams until memory runs out, which ends the run as exhausted memory
// with no output file.
TEST(Zip, ModelBeyondMemoryEndsAsExhaustedMemory)
{
    if (testsupport::kUnderSanitizer) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    // 1.5 GiB of vertices, 24 bytes each in memory for 27 of text; the
    // process may use 1 GiB.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
        "<resources><object id=\"1\" type=\"model\"><mesh><vertices>\n";
    const std::string vertex = "<vertex x=\"1\" y=\"2\" z=\"3\"/>\n";
    const std::string tail = "</vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh>"
                             "</object></resources><build><item objectid=\"1\"/></build></model>\n";
    // Produces the model text piece by piece on request, so the test never holds the whole 1.5 GiB
    // in memory.
    struct Vertices : ZipProducer {
        const std::string &head, &vertex, &tail;
        uint64_t count, at = 0;
        std::string text;
        Vertices(const std::string& h, const std::string& v, const std::string& t, uint64_t n)
            : head(h), vertex(v), tail(t), count(n)
        {
            // 4096 copies of one vertex let a single Read hand out a long run of whole and partial
            // vertices.
            for (int i = 0; i < 4096; i++) text += vertex;
        }
        uint64_t Size() override { return head.size() + vertex.size() * count + tail.size(); }
        // Starting over from the beginning lets the writer read the entry more than once.
        void Rewind() override { at = 0; }
        size_t Read(uint8_t* buf, size_t cap) override
        {
            // Whole pieces: the head, runs of vertices, the tail.
            uint64_t end_vertices = head.size() + vertex.size() * count;
            const char* from;
            size_t n;
            if (at < head.size()) {
                from = head.data() + at;
                n = head.size() - size_t(at);
            } else if (at < end_vertices) {
                // `phase` is the offset inside the current vertex; because `text` repeats the
                // vertex, reading from that offset continues the line exactly, and n stops at the
                // end of `text` or at the last vertex.
                size_t phase = size_t((at - head.size()) % vertex.size());
                from = text.data() + phase;
                n = size_t(std::min<uint64_t>(text.size() - phase, end_vertices - at));
            } else {
                from = tail.data() + (at - end_vertices);
                // Whatever remains up to Size() is tail.
                n = size_t(Size() - at);
            }
            n = std::min(n, cap);
            std::memcpy(buf, from, n);
            at += n;
            return n;
        }
    } model(head, vertex, tail, (1536ull << 20) / vertex.size());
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
    testsupport::TempDir dir;
    // The model part has no bytes of its own; the producer supplies them while the zip is written.
    testsupport::WriteBytes(dir.file("huge.3mf"),
                            WriteZip({{"[Content_Types].xml", reinterpret_cast<const uint8_t*>(types.data()), types.size()},
                                      {"_rels/.rels", reinterpret_cast<const uint8_t*>(rels.data()), rels.size()},
                                      {"3D/3dmodel.model", nullptr, 0, &model}}));
    // ulimit -v counts KiB, so 1048576 caps the address space at 1 GiB; $0, $1 and $2 take the
    // program, input and output passed after the script.
    std::string script = "ulimit -v 1048576; exec \"$0\" \"$1\" \"$2\"";
    testsupport::RunResult r =
        testsupport::Run({"/bin/sh", "-c", script, OMBRANE_EXE, dir.file("huge.3mf"), dir.file("out.3mf")});
    // Exhausted memory ends the run with status 3 and bad_alloc as the last line, before any load
    // finishes.
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string last = "[STD] std::bad_alloc\n";
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    EXPECT_EQ(r.out.find("[Load] OK"), std::string::npos);
    EXPECT_FALSE(testsupport::FileExists(dir.file("out.3mf")));
}

TEST(Zip, BombIsRefusedByTheProgramUnderAMemoryLimit)
{
    if (testsupport::kUnderSanitizer) GTEST_SKIP() << "a sanitizer cannot run under an address-space cap";
    testsupport::TempDir dir;
    // 1.5 GiB of zeros in about 1.5 MB; the process may use 1 GiB.
    testsupport::WriteBytes(dir.file("bomb.3mf"), ZeroBomb("3D/3dmodel.model", 1536ull << 20));
    std::string script = "ulimit -v 1048576; exec \"$0\" \"$1\" \"$2\"";
    testsupport::RunResult r =
        testsupport::Run({"/bin/sh", "-c", script, OMBRANE_EXE, dir.file("bomb.3mf"), dir.file("out.3mf")});
    // Status 2 with the too-large refusal: the part is refused on its size rather than run out of
    // memory while inflating.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("[HRESULT] 0x8007000d : 3MF: part 3D/3dmodel.model is too large"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[Load] OK"), std::string::npos);
    EXPECT_FALSE(testsupport::FileExists(dir.file("out.3mf")));
}

}  // namespace
