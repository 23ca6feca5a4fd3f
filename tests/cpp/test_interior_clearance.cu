// Which triangles no other triangle touches inside (the signed distance's side shortcut relies on
// it): neighbours on edges and vertices do not count, crossings and contacts inside do.
#include "platform.h"

#include "boundary.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

std::vector<float> clearance_of(std::vector<Triangle> const& tris) {
    std::vector<float> const planes = test::to_planes(tris);
    return gyrant::interior_clearance(planes.data(), tris.size(), std::vector<char>(tris.size(), 1));
}

double inradius(Triangle const& t) {
    Vec3 const n = Vec3::cross(t.v1 - t.v0, t.v2 - t.v0);
    return std::sqrt(double{n.length2()}) /
           (std::sqrt(double{(t.v1 - t.v0).length2()}) + std::sqrt(double{(t.v2 - t.v1).length2()}) +
            std::sqrt(double{(t.v0 - t.v2).length2()}));
}

}  // namespace

TEST(InteriorClearance, NeighboursOnEdgesAndVerticesLeaveInteriorsClear) {
    // A flat fan of six around a vertex (the opposite ones meet only there) and, beside it, the
    // faces of a tetrahedron (folded at every edge).
    std::vector<Triangle> tris;
    Vec3 const centre{0.0f, 0.0f, 0.0f};
    Vec3 ring[6];
    for (int k = 0; k < 6; ++k) ring[k] = {std::cos(1.0471976f * k), std::sin(1.0471976f * k), 0.0f};
    for (int k = 0; k < 6; ++k) tris.push_back({centre, ring[k], ring[(k + 1) % 6]});
    Vec3 const p[4] = {{3, 0, 0}, {4, 0, 0}, {3, 1, 0}, {3, 0, 1}};
    for (auto const& f : {std::array<int, 3>{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}})
        tris.push_back({p[f[0]], p[f[1]], p[f[2]]});
    std::vector<float> const c = clearance_of(tris);
    for (size_t i = 0; i < tris.size(); ++i) {
        EXPECT_GT(c[i], 0.0f) << i;
        EXPECT_LE(c[i], 0.2 * inradius(tris[i]) * (1 + 1e-6)) << i;  // sought no further
    }
}

TEST(InteriorClearance, ContactsInsideTakeTheTriangleOut) {
    Triangle const base{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    // Crossing, coplanar overlap, a repeated triangle: both out. A corner standing on the interior:
    // the base out (the other meets the base only at its own corner).
    Triangle const crossing{{0.3f, 0.3f, -1}, {0.4f, 0.3f, 1}, {0.3f, 0.5f, 1}};
    Triangle const overlapping{{0.5f, 0.5f, 0}, {3, 0.5f, 0}, {0.5f, 3, 0}};
    for (Triangle const& other : {crossing, overlapping, base}) {
        std::vector<float> const c = clearance_of({base, other});
        EXPECT_EQ(c[0], 0.0f);
        EXPECT_EQ(c[1], 0.0f);
    }
    Triangle const standing{{0.5f, 0.5f, 0}, {0.6f, 0.5f, 1}, {0.5f, 0.6f, 1}};
    EXPECT_EQ(clearance_of({base, standing})[0], 0.0f);
    // A triangle just above the centroid, clear of it: the clearance stays below that height.
    Triangle const above{{0.5f, 0.5f, 0.01f}, {0.9f, 0.5f, 0.01f}, {0.5f, 0.9f, 0.01f}};
    std::vector<float> const c = clearance_of({base, above});
    EXPECT_GT(c[0], 0.0f);
    EXPECT_LE(c[0], 0.01f);
}
