// Peer for the drape benchmark: CGAL's AABB tree over the wall triangles,
// asked the same nearest-point queries as the wall grid, in the same process.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using Kernel = CGAL::Simple_cartesian<double>;
using Triangle = Kernel::Triangle_3;
using Primitive = CGAL::AABB_triangle_primitive<Kernel, std::vector<Triangle>::const_iterator>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;

// Seconds for nq nearest-point queries, the best of five passes (the tree
// built and its search structure made beforehand, timed apart into
// *build_s); *sink sums the nearest points' z so the work is kept.
double cgal_nearest_seconds(const double* points, const int32_t* faces, int32_t nf, const double* qs, int64_t nq,
                            double* build_s, double* sink)
{
    std::vector<Triangle> tris;
    tris.reserve((size_t)nf);
    auto P = [&](int32_t i) { return Kernel::Point_3(points[3 * i], points[3 * i + 1], points[3 * i + 2]); };
    for (int32_t t = 0; t < nf; t++) tris.emplace_back(P(faces[3 * t]), P(faces[3 * t + 1]), P(faces[3 * t + 2]));
    double t0 = omp_get_wtime();
    Tree tree(tris.begin(), tris.end());
    tree.build();
    tree.accelerate_distance_queries();
    *build_s = omp_get_wtime() - t0;
    // Best of five, as the wall grid is timed.
    double sum = 0, seconds = INFINITY;
    for (int rep = 0; rep < 5; rep++) {
        sum = 0;
        t0 = omp_get_wtime();
        for (int64_t i = 0; i < nq; i++) {
            Kernel::Point_3 q(qs[3 * i], qs[3 * i + 1], qs[3 * i + 2]);
            sum += tree.closest_point(q).z();
        }
        seconds = std::min(seconds, omp_get_wtime() - t0);
    }
    *sink = sum;
    return seconds;
}
