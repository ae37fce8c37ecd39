// Wall grid and crossing detection on a 226k-triangle wavy wall: grid build,
// nearest-wall-triangle queries per second on one thread, and one detection
// of a 226k-triangle cap sheet that weaves through the wall, timed for teams
// of 1, 2, 4 and 8 threads (with the candidate pairs it tests per second).
// Then a large hole: a saddle-shaped wall of about 570k triangles around a
// hole whose middle lies 25 cells (Chebyshev) from any filled cell, capped by
// velmor --drape with over 20,000 created points; the material-side vote's nearest queries
// (one per created point, as the run makes them) timed against the run, and
// the same queries through CGAL's AABB tree when libcgal-dev is installed.
#include "drape/drape.h"
#include "core/stores.h"
#include "core/targets.h"
#include "drape/wall_grid.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <string>

#include <unistd.h>

#ifdef HAVE_CGAL
double cgal_nearest_seconds(const double* points, const int32_t* faces, int32_t nf, const double* qs, int64_t nq,
                            double* build_s, double* sink);
#endif

namespace {

// n x n grid over [0, size]^2 with height z(x, y), two triangles per square.
void sheet(int n, double size, double phase, double amp, std::vector<double>* pts, std::vector<int32_t>* tri)
{
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            double x = size * i / (n - 1), y = size * j / (n - 1);
            pts->insert(pts->end(), {x, y, amp * std::sin(0.21 * x + phase) * std::cos(0.17 * y - phase)});
        }
    for (int j = 0; j + 1 < n; j++)
        for (int i = 0; i + 1 < n; i++) {
            int32_t a = j * n + i;
            tri->insert(tri->end(), {a, a + 1, a + n + 1, a, a + n + 1, a + n});
        }
}

// Candidate pairs a detection measures exactly: centroids within the
// farthest-corner radius, before the shared-corner skip (none here).
int64_t candidate_pairs(const wall_grid& g, const std::vector<double>& pos, const std::vector<int32_t>& cap)
{
    int64_t pairs = 0;
    for (size_t t = 0; t < cap.size(); t += 3) {
        const double* P[3] = {&pos[3 * cap[t]], &pos[3 * cap[t + 1]], &pos[3 * cap[t + 2]]};
        double c[3], r2 = 0;
        for (int a = 0; a < 3; a++) c[a] = ((P[0][a] + P[1][a]) + P[2][a]) / 3;
        for (const double* p : P) {
            double d = (p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) + (p[2] - c[2]) * (p[2] - c[2]);
            r2 = std::max(r2, d);
        }
        double r = std::sqrt(r2) + g.rmax + 1e-6;
        for (int32_t w = 0; w < g.nf; w++) {
            const double* q = g.centroids + 3 * (int64_t)w;
            double d = (q[0] - c[0]) * (q[0] - c[0]) + (q[1] - c[1]) * (q[1] - c[1]) + (q[2] - c[2]) * (q[2] - c[2]);
            if (d <= r * r) pairs++;
        }
        if (t > 3 * 2000) return pairs * (int64_t)(cap.size() / 3) / (int64_t)(t / 3 + 1);
    }
    return pairs;
}

// Saddle z = curve (x^2 - y^2): an annulus of 3 rings (the inner one, of
// `segments` points at radius r, is the contour) inside a square lattice of
// spacing h over [-half, half]^2 whose squares reach no nearer than h to the
// annulus; the cap is a fan from contour point 0, wound like the wall.
struct HoleInput {
    std::vector<double> points;
    std::vector<int32_t> faces, contour, cap;
};

HoleInput saddle_hole(double r, int segments, double h, double half, double curve)
{
    HoleInput in;
    const double r_out = r + 2 * (2 * M_PI * r / segments);
    for (int k = 0; k < 3; k++) {
        double rad = r + (r_out - r) * k / 2;
        for (int i = 0; i < segments; i++) {
            double a = 2 * M_PI * i / segments, x = rad * std::cos(a), y = rad * std::sin(a);
            in.points.insert(in.points.end(), {x, y, curve * (x * x - y * y)});
        }
    }
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < segments; i++) {
            int32_t a = k * segments + i, b = k * segments + (i + 1) % segments;
            in.faces.insert(in.faces.end(), {a, b, b + segments, a, b + segments, a + segments});
        }
    for (int i = 0; i < segments; i++) in.contour.push_back(i);
    for (int i = 1; i + 1 < segments; i++) in.cap.insert(in.cap.end(), {0, i, i + 1});
    const int n = (int)std::lround(2 * half / h);
    const int32_t first = (int32_t)(in.points.size() / 3);
    for (int j = 0; j <= n; j++)
        for (int i = 0; i <= n; i++) {
            double x = -half + i * h, y = -half + j * h;
            in.points.insert(in.points.end(), {x, y, curve * (x * x - y * y)});
        }
    auto far_enough = [&](int i, int j) { return std::hypot(-half + i * h, -half + j * h) > r_out + h; };
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            if (!far_enough(i, j) || !far_enough(i + 1, j) || !far_enough(i, j + 1) || !far_enough(i + 1, j + 1))
                continue;
            int32_t a = first + j * (n + 1) + i, b = a + 1, c = b + (n + 1), d = a + (n + 1);
            in.faces.insert(in.faces.end(), {a, b, c, a, c, d});
        }
    return in;
}

template <class T>
void put(FILE* f, const std::vector<T>& v)
{
    fwrite(v.data(), sizeof(T), v.size(), f);
}

// The large hole: velmor --drape timed as a child, then its created points'
// nearest queries in this process.
void large_hole(const char* exe)
{
    HoleInput in = saddle_hole(80, 503, 0.45, 140, 0.004);
    char dir[] = "/tmp/drape_bench_XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        exit(1);
    }
    std::string input = std::string(dir) + "/in.bin", output = std::string(dir) + "/out.bin";
    FILE* f = fopen(input.c_str(), "wb");
    if (!f) {
        perror(input.c_str());
        exit(1);
    }
    int32_t np = (int32_t)(in.points.size() / 3), nf = (int32_t)(in.faces.size() / 3);
    int32_t nc = (int32_t)in.contour.size(), m = (int32_t)(in.cap.size() / 3);
    fwrite(&np, 4, 1, f);
    put(f, in.points);
    fwrite(&nf, 4, 1, f);
    put(f, in.faces);
    fwrite(&nc, 4, 1, f);
    put(f, in.contour);
    fwrite(&m, 4, 1, f);
    put(f, in.cap);
    fclose(f);

    std::string cmd = std::string(exe) + " --drape " + input + " " + output + " --rim 1 --grad 0 2> " + dir +
                      "/err.txt";
    double t0 = omp_get_wtime();
    int status = std::system(cmd.c_str());
    double t_run = omp_get_wtime() - t0;
    f = fopen(output.c_str(), "rb");
    int32_t k = 0, nt = 0;
    std::vector<double> created, faired, draped;
    std::vector<int32_t> cap;
    if (status == 0 && f && fread(&k, 4, 1, f) == 1 && k > 0) {
        created.resize(3 * (size_t)k);
        faired.resize(3 * (size_t)k);
        draped.resize(3 * (size_t)k);
        bool ok = fread(created.data(), 8, created.size(), f) == created.size() && fread(&nt, 4, 1, f) == 1;
        if (ok) cap.resize(3 * (size_t)nt);
        ok = ok && fread(cap.data(), 4, cap.size(), f) == cap.size() &&
             fread(faired.data(), 8, faired.size(), f) == faired.size() &&
             fread(draped.data(), 8, draped.size(), f) == draped.size();
        if (!ok) created.clear();
    }
    if (f) fclose(f);
    // KEEP=1 leaves the input and velmor's output for a side-by-side run.
    if (!getenv("KEEP")) std::system((std::string("rm -rf ") + dir).c_str());
    else fprintf(stderr, "kept %s\n", dir);
    if (created.empty()) {
        fprintf(stderr, "large hole: velmor --drape failed (status %d)\n", status);
        exit(1);
    }

    // Zero-length edges and zero-area triangles of the cap at each stage's
    // positions (wall points from the input).
    for (const std::vector<double>* pos : {&created, &faired, &draped}) {
        auto at = [&](int32_t v) { return v < np ? &in.points[3 * (size_t)v] : &(*pos)[3 * (size_t)(v - np)]; };
        int64_t zero_edges = 0, zero_areas = 0;
        for (int32_t t = 0; t < nt; t++) {
            const double* P[3] = {at(cap[3 * t]), at(cap[3 * t + 1]), at(cap[3 * t + 2])};
            for (int j = 0; j < 3; j++)
                zero_edges += P[j][0] == P[(j + 1) % 3][0] && P[j][1] == P[(j + 1) % 3][1] && P[j][2] == P[(j + 1) % 3][2];
            double u[3], w[3];
            for (int a = 0; a < 3; a++) {
                u[a] = P[1][a] - P[0][a];
                w[a] = P[2][a] - P[0][a];
            }
            zero_areas += u[1] * w[2] - u[2] * w[1] == 0 && u[2] * w[0] - u[0] * w[2] == 0 && u[0] * w[1] - u[1] * w[0] == 0;
        }
        printf("large hole: %s cap: %lld zero-length edge(s), %lld zero-area triangle(s)\n",
               pos == &created ? "remeshed" : pos == &faired ? "faired" : "draped", (long long)zero_edges,
               (long long)zero_areas);
    }

    wall_grid g;
    t0 = omp_get_wtime();
    wall_grid_build(&g, in.points.data(), np, in.faces.data(), nf);
    double t_build = omp_get_wtime() - t0;
    double lo_gap = INFINITY;  // cells from the hole's middle to the nearest filled cell
    {
        const double mid[3] = {0, 0, 0};
        int32_t c[3];
        const int32_t n[3] = {g.nx, g.ny, g.nz};
        for (int a = 0; a < 3; a++) c[a] = std::min(n[a] - 1, std::max(0, (int32_t)std::floor((mid[a] - g.min[a]) / g.h)));
        lo_gap = g.cell_dist[(c[2] * g.ny + c[1]) * g.nx + c[0]];
    }
    printf("large hole: %d wall triangles, grid %d x %d x %d of %.2f mm (build %.3f s), hole middle %.0f cells from "
           "the wall, %d created points\n",
           nf, g.nx, g.ny, g.nz, g.h, t_build, lo_gap, k);
    // Best of five: the machine may be shared.
    double sink = 0, t_vote = INFINITY;
    for (int rep = 0; rep < 5; rep++) {
        sink = 0;
        t0 = omp_get_wtime();
        for (int32_t i = 0; i < k; i++) {
            double out[3];
            int32_t t;
            wall_closest(&g, &created[3 * (size_t)i], out, &t);
            sink += t >= 0 ? out[2] : 0;
        }
        t_vote = std::min(t_vote, omp_get_wtime() - t0);
    }

    printf("large hole: --drape run %.2f s; its vote's %d nearest queries %.3f s (%.1f%% of the run), %.0f per "
           "second [%g]\n",
           t_run, k, t_vote, 100 * t_vote / t_run, k / t_vote, sink);
#ifdef HAVE_CGAL
    double t_tree = 0, csink = 0;
    double t_cgal = cgal_nearest_seconds(in.points.data(), in.faces.data(), nf, created.data(), k, &t_tree, &csink);
    printf("large hole: CGAL AABB tree (build %.3f s): %.0f per second [%g]; wall grid / CGAL rate %.2f\n", t_tree,
           k / t_cgal, csink, t_cgal / t_vote);
#endif
    wall_grid_free(&g);
}

}  // namespace

int main(int argc, char** argv)
{
    // Usage: [KEEP=1] bench_drape [velmor [hole]]; "hole" runs only the large
    // hole.
    const char* exe = argc > 1 ? argv[1] : VELMOR_EXE;
    if (argc > 2 && std::string(argv[2]) == "hole") {
        large_hole(exe);
        return 0;
    }
    const int n = 337;  // 2 * 336^2 = 225,792 triangles
    std::vector<double> wall;
    std::vector<int32_t> wall_tri;
    sheet(n, 100.0, 0.0, 3.0, &wall, &wall_tri);
    std::vector<int32_t> contour;
    for (int i = 0; i < n; i++) contour.push_back(i);

    wall_grid g;
    double t0 = omp_get_wtime();
    wall_grid_build(&g, wall.data(), (int32_t)(wall.size() / 3), wall_tri.data(), (int32_t)(wall_tri.size() / 3));
    printf("wall: %d triangles, grid %d x %d x %d, build %.3f s\n", g.nf, g.nx, g.ny, g.nz, omp_get_wtime() - t0);

    // Nearest queries around the wall, as the vote and the pushes make them:
    // within 0.5 mm of the wall's height range, then within 4 mm.
    for (double spread : {0.5, 4.0}) {
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0, 100), v(-1, 1);
        const int nq = 200000;
        std::vector<double> qs(3 * (size_t)nq);
        for (int i = 0; i < nq; i++) {
            double x = u(rng), y = u(rng);
            qs[3 * i] = x;
            qs[3 * i + 1] = y;
            qs[3 * i + 2] = 3.0 * std::sin(0.21 * x) * std::cos(0.17 * y) + spread * v(rng);
        }
        double sink = 0;
        t0 = omp_get_wtime();
        for (int i = 0; i < nq; i++) {
            double out[3];
            int32_t f;
            wall_closest(&g, &qs[3 * i], out, &f);
            sink += f >= 0 ? out[2] : 0;
        }
        double tq = omp_get_wtime() - t0;
        printf("nearest, within %.1f mm: %d queries in %.3f s, %.0f per second (one thread) [%g]\n", spread, nq, tq,
               nq / tq, sink);
    }

    // The cap: a sheet of the same size with another phase, crossing the wall
    // along many curves.
    std::vector<double> cap_pts;
    std::vector<int32_t> cap_tri;
    sheet(n, 100.0, 1.3, 2.5, &cap_pts, &cap_tri);
    for (size_t i = 0; i < cap_pts.size(); i += 3) {
        cap_pts[i] += 0.37;
        cap_pts[i + 1] += 0.21;
    }
    tris ts{};
    ts.tri = cap_tri.data();
    ts.n = (int64_t)cap_tri.size() / 3;
    border bd{};
    bd.n = (int32_t)contour.size();
    bd.contour = contour.data();
    bd.points = wall.data();
    int64_t pairs = candidate_pairs(g, cap_pts, cap_tri);

    std::vector<uint8_t> cross(ts.n), far(ts.n);
    const int teams[] = {1, 2, 4, 8};
    double t_one = 0;
    for (int threads : teams) {
        std::vector<std::vector<int32_t>> bufs(threads, std::vector<int32_t>(g.nf));
        std::vector<int32_t*> table(threads);
        for (int b = 0; b < threads; b++) table[b] = bufs[b].data();
        drape_job job{};
        job.grid = &g;
        job.bd = &bd;
        job.ts = &ts;
        job.pos = cap_pts.data();
        job.scratch = table.data();
        job.nscratch = threads;
        job.cross_flag = cross.data();
        job.far_flag = far.data();
        // Best of three: the machine may be shared.
        double td = INFINITY;
        for (int rep = 0; rep < 3; rep++) {
            job.dmax = 0;
            job.nfar = job.ncross = 0;
            t0 = omp_get_wtime();
            drape(&job);
            td = std::min(td, omp_get_wtime() - t0);
        }
        if (threads == 1) t_one = td;
        printf("detection, %d thread(s): %.3f s, speed-up %.2f, %lld crossing of %lld, %.0f candidate pairs per "
               "second per thread\n",
               threads, td, t_one / td, (long long)job.ncross, (long long)ts.n, pairs / td / threads);
    }
    wall_grid_free(&g);
    large_hole(exe);
    return 0;
}
