// The hierarchical query against the exact sum: closed and open meshes, a soup, point clouds, a
// deep unbalanced tree; the exact paths (tiny scenes, nothing accepted, a full stack) to float
// summation accuracy; and the per-query independence that makes results reproducible.
#include "platform.h"

#include "geometry.h"
#include "gyrant_cuda.h"
#include "kernels/brute_force.h"
#include "kernels/node_approx.h"
#include "kernels/traversal.h"

#include "bvh8_checks.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#if defined(GYRANT_FLAVOUR_HOST)
#include "cpu/native.h"
#include "host/executor.h"

#include <omp.h>
#endif

namespace {

using test::DeviceArray;

// ---- scenes -------------------------------------------------------------------------------------

//! Torus around the z axis (radii R and r), outward orientation.
std::vector<Triangle> torus(int nu, int nv, float R, float r) {
    auto at = [&](int i, int j) {
        double const u = 2 * M_PI * i / nu, v = 2 * M_PI * j / nv;
        return Vec3{static_cast<float>((R + r * std::cos(v)) * std::cos(u)),
                    static_cast<float>((R + r * std::cos(v)) * std::sin(u)),
                    static_cast<float>(r * std::sin(v))};
    };
    std::vector<Triangle> tris;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            Vec3 const a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
            tris.push_back({a, b, c});
            tris.push_back({a, c, d});
        }
    return tris;
}

std::vector<Triangle> random_soup(size_t n, uint64_t seed) {
    test::Random rng(seed);
    std::vector<Triangle> tris;
    for (size_t i = 0; i < n; ++i) {
        Vec3 const c = rng.point(-1, 1);
        float const s = rng.uniform(0.01f, 0.2f);
        tris.push_back({c + rng.point(-s, s), c + rng.point(-s, s), c + rng.point(-s, s)});
    }
    return tris;
}

//! The upper half of an icosphere: an open surface.
std::vector<Triangle> hemisphere(int subdivisions) {
    std::vector<Triangle> tris;
    for (Triangle const& t : test::soup(test::icosphere(subdivisions)))
        if (t.centroid().z > 0.0f) tris.push_back(t);
    return tris;
}

//! Open hemispheres of radius 0.05 (the upper halves of `2 * cluster` sphere points) at the
//! centres of 7 of the 8 octants of a cell, the 8th octant holding the same pattern at half the
//! size, `levels` times: cells grow geometrically from 0.25 to 0.25 * 2^levels. The finer octant
//! is the upper corner, last in Morton order, so every level adds 8-wide nodes whose other
//! children wait on the stack while the walk goes deeper. Coordinates and expansion coefficients
//! stay within the half-precision range.
std::vector<PointNormal> nested_clusters(int levels, size_t cluster) {
    constexpr float RADIUS = 0.05f;
    std::vector<PointNormal> cap;
    for (PointNormal const& p : test::sphere_points(2 * cluster))
        if (p.position.z > 0.0f) cap.push_back({p.position * RADIUS, p.normal * (RADIUS * RADIUS)});
    std::vector<PointNormal> pts;
    float cell = 0.25f * std::ldexp(1.0f, levels);
    for (int level = 0; level <= levels; ++level) {
        float const half = cell / 2;
        for (int octant = 0; octant < (level == levels ? 8 : 7); ++octant) {
            // The cell spans -cell .. 0 on every axis; octant 7 (-half .. 0) is the next level.
            Vec3 const c{(octant & 1) ? -0.5f * half : -1.5f * half, (octant & 2) ? -0.5f * half : -1.5f * half,
                         (octant & 4) ? -0.5f * half : -1.5f * half};
            for (PointNormal const& p : cap) pts.push_back({c + p.position, p.normal});
        }
        cell = half;
    }
    return pts;
}

template <class T>
std::vector<float> flatten(std::vector<T> const& v) {
    std::vector<float> f(v.size() * sizeof(T) / sizeof(float));
    if (!v.empty()) std::memcpy(f.data(), v.data(), f.size() * sizeof(float));
    return f;
}

//! An engine built by the factories, with its input kept alive.
template <class T>
struct Scene {
    std::vector<T> prims;
    std::unique_ptr<DeviceArray<float>> input_a, input_b;
    std::unique_ptr<GyrantBackend<T>> engine;
};

Scene<Triangle> make_scene(std::vector<Triangle> tris) {
    Scene<Triangle> s;
    s.prims = std::move(tris);
    s.input_a = std::make_unique<DeviceArray<float>>(flatten(s.prims));
    s.engine = GyrantBackend<Triangle>::CreateFromTriangles(s.input_a->get(), s.prims.size(), 0);
    return s;
}

Scene<PointNormal> make_scene(std::vector<PointNormal> pts) {
    Scene<PointNormal> s;
    s.prims = std::move(pts);
    std::vector<Vec3> positions, normals;
    for (PointNormal const& p : s.prims) {
        positions.push_back(p.position);
        normals.push_back(p.normal);
    }
    s.input_a = std::make_unique<DeviceArray<float>>(flatten(positions));
    s.input_b = std::make_unique<DeviceArray<float>>(flatten(normals));
    s.engine = GyrantBackend<PointNormal>::CreateFromPoints(s.input_a->get(), s.input_b->get(),
                                                            s.prims.size(), 0);
    return s;
}

//! Queries uniform in the scene's bounding box enlarged 1.5 times, then queries just off the
//! surface (a primitive's centroid moved by up to 1% of the box diagonal).
template <class T>
std::vector<Vec3> make_queries(std::vector<T> const& prims, size_t uniform, size_t near, uint64_t seed) {
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (T const& p : prims) {
        float const* f = reinterpret_cast<float const*>(&p);
        for (size_t k = 0; k < (std::is_same_v<T, Triangle> ? 9u : 3u); k += 3) {
            lo = {std::min(lo.x, f[k]), std::min(lo.y, f[k + 1]), std::min(lo.z, f[k + 2])};
            hi = {std::max(hi.x, f[k]), std::max(hi.y, f[k + 1]), std::max(hi.z, f[k + 2])};
        }
    }
    test::Random rng(seed);
    Vec3 const centre = (lo + hi) * 0.5f, half = (hi - lo) * 0.75f;
    std::vector<Vec3> q;
    for (size_t i = 0; i < uniform; ++i)
        q.push_back(centre + Vec3{rng.uniform(-half.x, half.x), rng.uniform(-half.y, half.y),
                                  rng.uniform(-half.z, half.z)});
    float const offset = 0.01f * (hi - lo).length();
    for (size_t i = 0; i < near; ++i)
        q.push_back(prims[rng.bits() % prims.size()].centroid() + rng.point(-offset, offset));
    return q;
}

template <class T>
std::vector<float> run_compute(GyrantBackend<T> const& engine, std::vector<Vec3> const& queries,
                               float beta, float epsilon = -1.0f) {
    DeviceArray<Vec3> d(queries);
    auto out = engine.compute(reinterpret_cast<float const*>(d.get()), queries.size(), beta, epsilon, 0);
    return test::results(out, queries.size());
}

template <class T>
std::vector<float> run_brute_force(GyrantBackend<T> const& engine, std::vector<Vec3> const& queries,
                                   float epsilon = -1.0f) {
    DeviceArray<Vec3> d(queries);
    auto out = engine.brute_force(reinterpret_cast<float const*>(d.get()), queries.size(), epsilon, 0);
    return test::results(out, queries.size());
}

//! The traversal launched directly with a chosen stack capacity; queries in input order.
template <class T, unsigned Capacity>
std::vector<float> run_traversal(GyrantBackend<T> const& engine, std::vector<Vec3> const& queries,
                                 float beta, float epsilon) {
    using A = GyrantBackendTestAccess;
    EXPECT_EQ(cudaStreamSynchronize(A::stream(engine)), cudaSuccess);
    std::vector<unsigned> order(queries.size());
    std::iota(order.begin(), order.end(), 0u);
    DeviceArray<Vec3> d_queries(queries);
    DeviceArray<unsigned> d_order(order);
    DeviceArray<float> d_out(queries.size());
    DeviceArray<unsigned> d_counter(1);
    ComputeWindingNumbersParams<T> p{};
    p.queries = d_queries.get();
    p.query_order = d_order.get();
    p.nodes = A::bvh8_nodes(engine);
    p.leaf_pointers = A::leaf_pointers(engine);
    p.node_coefficients = A::bvh8_coefficients(engine);
    p.leaf_coefficients = A::leaf_coefficients(engine);
    p.leaf_aabbs = A::binary_aabbs(engine) + (engine.leaf_count() - 1);
    p.geometry = engine.primitives_view();
    p.n_queries = static_cast<unsigned>(queries.size());
    p.n_primitives = static_cast<unsigned>(engine.point_count());
    p.output = d_out.get();
    p.work_counter = d_counter.get();
    p.beta = beta;
    p.epsilon = epsilon * engine.unit_scale();  // compute passes lengths in the engine's frame
    p.query_scale = engine.unit_scale();
    compute_winding_numbers<T, Capacity>(p, 0, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> out = d_out.download();
    // The stored weights are the caller's times the weight scale, a power of two: undone exactly.
    for (float& w : out) w *= 1.0f / engine.weight_scale();
    return out;
}

template <class T>
std::vector<BVH8Node> nodes_of(GyrantBackend<T> const& engine) {
    using A = GyrantBackendTestAccess;
    EXPECT_EQ(cudaStreamSynchronize(A::stream(engine)), cudaSuccess);
    uint32_t count = 0;
    if (engine.leaf_count() > 1) {
        EXPECT_EQ(cudaMemcpy(&count, A::bvh8_node_count(engine), 4, cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return DeviceArray<BVH8Node>::download(A::bvh8_nodes(engine), count);
}

//! The overflow fallback finds a subtree's first leaf through slot 0: check that slot 0 of every
//! node starts the node's leaf range, as the collapse promises.
template <class T>
void expect_slot_zero_starts_every_range(GyrantBackend<T> const& engine) {
    std::vector<BVH8Node> const nodes = nodes_of(engine);
    std::vector<LeafPointers> const rows =
        DeviceArray<LeafPointers>::download(GyrantBackendTestAccess::leaf_pointers(engine), nodes.size());
    test::Bvh8Links const links =
        test::check_bvh8_structure(static_cast<unsigned>(engine.leaf_count()), nodes, rows);
    for (size_t v = 0; v < nodes.size(); ++v) {
        uint32_t const start = nodes[v].getChildMeta(0) == ChildType::Leaf ? rows[v].leaves[0]
                                                                           : links.leaf_lo[nodes[v].first_child];
        EXPECT_EQ(start, links.leaf_lo[v]) << "node " << v;
    }
}

//! Levels of internal nodes below the root, and the largest stack a walk that pushes every
//! internal child separately (one entry per child) would reach when it opens every node.
struct TreeShape {
    unsigned depth = 0;
    size_t per_child_stack = 0;
};
TreeShape shape_of(std::vector<BVH8Node> const& nodes) {
    TreeShape s;
    if (nodes.empty()) return s;
    std::vector<unsigned> depth(nodes.size(), 0);
    std::vector<uint32_t> stack{0};
    s.per_child_stack = 1;
    while (!stack.empty()) {
        uint32_t const n = stack.back();
        stack.pop_back();
        uint32_t c = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (nodes[n].getChildMeta(k) == ChildType::Internal) {
                uint32_t const child = nodes[n].first_child + c++;
                depth[child] = depth[n] + 1;
                s.depth = std::max(s.depth, depth[child]);
                stack.push_back(child);
            }
        s.per_child_stack = std::max(s.per_child_stack, stack.size());
    }
    return s;
}

struct Errors {
    double max = 0, mean = 0;
};
Errors errors(std::vector<float> const& got, std::vector<float> const& want) {
    Errors e;
    for (size_t i = 0; i < got.size(); ++i) {
        double const d = std::fabs(double(got[i]) - want[i]);
        e.max = std::max(e.max, d);
        e.mean += d;
    }
    if (!got.empty()) e.mean /= got.size();
    return e;
}

// Without any accepted node the walk is the exact sum in another order than brute_force's
// compensated sum: float rounding of up to 20k terms, the largest about 0.5 (measured at most
// 1.2e-6 on these scenes). One primitive lost or counted twice near a query exceeds it.
constexpr double EXACT_TOLERANCE = 1e-5;
constexpr float NEVER = INFINITY;  // beta whose square makes every acceptance test fail

// ---- against brute force --------------------------------------------------------------------------

// The far-field tolerances: a second-order expansion accepted at beta leaves a remainder of order
// beta^-3 of each accepted node's share, and half/bfloat16 storage about 2^-11 of it. Measured
// worst cases on the scenes of this file at the default beta stay below 0.0033 (means below
// 7e-4) where leaves a query rejects are summed exactly (the kernels, and the native walk's
// exact-leaf mode). The host flavour's default walk also accepts groups of 8 primitives inside
// those leaves, with the same remainder of their larger, nearer shares: 0.0063 (sphere points),
// means below 1e-3. The asserted bounds are about twice the measured ones, for the walk in use.
bool grouped_walk() {
#if defined(GYRANT_FLAVOUR_HOST)
    auto const& hooks = gyrant::cpu::test_hooks();
    return hooks.native_queries && !hooks.exact_leaves && !hooks.kernel_arithmetic;
#else
    return false;
#endif
}
double far_field_max() { return grouped_walk() ? 0.012 : 0.006; }
double far_field_mean() { return grouped_walk() ? 2e-3 : 1.5e-3; }
template <class T>
void check_against_brute_force(char const* name, Scene<T> const& s, std::vector<Vec3> const& queries) {
    SCOPED_TRACE(name);
    std::vector<float> const exact = run_brute_force(*s.engine, queries);
    std::vector<float> const fast = run_compute(*s.engine, queries, -1.0f);
    Errors const e = errors(fast, exact);
    EXPECT_LE(e.max, far_field_max());
    EXPECT_LE(e.mean, far_field_mean());

    std::vector<float> const all_exact = run_compute(*s.engine, queries, NEVER);
    EXPECT_LE(errors(all_exact, exact).max, EXACT_TOLERANCE);
    // The expansion really is used at the default beta.
    EXPECT_NE(fast, all_exact);

    // Larger beta, smaller error.
    Errors const loose = errors(run_compute(*s.engine, queries, 1.5f), exact);
    Errors const tight = errors(run_compute(*s.engine, queries, 3.0f), exact);
    EXPECT_LT(tight.mean, e.mean);
    EXPECT_LT(e.mean, loose.mean);
    std::printf("[ %s ] max|err| beta 1.5 %.3g, default %.3g, 3 %.3g; mean %.3g, %.3g, %.3g\n", name,
                loose.max, e.max, tight.max, loose.mean, e.mean, tight.mean);
}

TEST(Traversal, MatchesBruteForceOnSurfaces) {
    {
        auto s = make_scene(test::soup(test::icosphere(3)));
        check_against_brute_force("icosphere", s, make_queries(s.prims, 160, 64, 1));
        // A closed polyhedron: exactly 1 inside, 0 outside.
        std::vector<Vec3> const q{{0, 0, 0}, {0.3f, -0.2f, 0.5f}, {2, 0, 0}, {0, -1.5f, 1}};
        std::vector<float> const w = run_compute(*s.engine, q, -1.0f);
        EXPECT_NEAR(w[0], 1.0f, far_field_max());
        EXPECT_NEAR(w[1], 1.0f, far_field_max());
        EXPECT_NEAR(w[2], 0.0f, far_field_max());
        EXPECT_NEAR(w[3], 0.0f, far_field_max());
    }
    {
        auto s = make_scene(torus(40, 16, 1.0f, 0.35f));
        check_against_brute_force("torus", s, make_queries(s.prims, 160, 64, 2));
    }
    {
        auto s = make_scene(random_soup(700, 3));
        check_against_brute_force("soup", s, make_queries(s.prims, 160, 64, 4));
    }
    {
        auto s = make_scene(hemisphere(3));
        check_against_brute_force("hemisphere", s, make_queries(s.prims, 160, 64, 5));
    }
    {
        auto s = make_scene(test::sphere_points(2000));
        check_against_brute_force("sphere points", s, make_queries(s.prims, 160, 64, 6));
    }
}

// beta 0 accepts the root for every query not at its centre: the result is the root expansion
// evaluated at the query. The kernels' walk gives the kernels' evaluation bit for bit (so does the
// native walk when it reproduces the kernels); the native walk's own single-precision evaluation
// stays within float rounding of the expansion's exact value: at most about 30 units of 2^-24 of
// the sum of the absolute terms (the direction, the monomials, the sums and the weights each
// round a few times), asserted with a factor of two.
__global__ void root_expansion_kernel(Vec3 const* queries, unsigned n, float scale, float inverse_weight,
                                      BVH8Node const* nodes, TailorCoefficientsF16 const* coefficients, float* out) {
    unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    TailorCoefficientsF16 const c = coefficients[0];
    out[i] = compute_node_approximation(queries[i] * scale, nodes[0].center, c.zero_order, c.first_order,
                                        c.second_order) *
             inverse_weight;
}

TEST(Traversal, BetaZeroGivesTheRootExpansion) {
    for (bool points : {false, true}) {
        auto tris = make_scene(test::soup(test::icosphere(2)));
        auto cloud = make_scene(test::sphere_points(1500));
        GyrantBackend<Triangle> const* triangle_engine = tris.engine.get();
        GyrantBackend<PointNormal> const* point_engine = cloud.engine.get();
        std::vector<Vec3> const q = points ? make_queries(cloud.prims, 200, 100, 9) : make_queries(tris.prims, 200, 100, 9);
        // Points at epsilon 0: with smoothing they are accepted only outside the band (r + 2
        // epsilon), so beta 0 does not accept the root near the cloud.
        auto const compute = [&] {
            return points ? run_compute(*point_engine, q, 0.0f, 0.0f) : run_compute(*triangle_engine, q, 0.0f);
        };
        BVH8Node const* nodes = points ? GyrantBackendTestAccess::bvh8_nodes(*point_engine)
                                       : GyrantBackendTestAccess::bvh8_nodes(*triangle_engine);
        TailorCoefficientsF16 const* coefficients = points ? GyrantBackendTestAccess::bvh8_coefficients(*point_engine)
                                                           : GyrantBackendTestAccess::bvh8_coefficients(*triangle_engine);
        DeviceArray<Vec3> d_q(q);
        DeviceArray<float> d_out(q.size());
        float const scale = points ? point_engine->unit_scale() : triangle_engine->unit_scale();
        float const inverse_weight = 1.0f / (points ? point_engine->weight_scale() : triangle_engine->weight_scale());
        GYRANT_LAUNCH(root_expansion_kernel, 1, 512, 0, nullptr, d_q.get(), static_cast<unsigned>(q.size()), scale,
                      inverse_weight, nodes, coefficients, d_out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> const kernel = d_out.download();
        {
            test::KernelQueries const kernels;
            EXPECT_EQ(compute(), kernel);
        }
        {
            test::BitwiseNativeQueries const bitwise;
            EXPECT_EQ(compute(), kernel);
        }
        std::vector<float> const got = compute();
        BVH8Node const root = DeviceArray<BVH8Node>::download(nodes, 1)[0];
        TailorCoefficientsF16 const stored = DeviceArray<TailorCoefficientsF16>::download(coefficients, 1)[0];
        for (size_t i = 0; i < q.size(); ++i) {
            test::ExpansionValue const want = test::expansion_at(stored, root.center, q[i] * scale);
            EXPECT_NEAR(got[i], want.value * inverse_weight, 64.0 / 16777216.0 * want.magnitude * inverse_weight) << i;
        }
    }
}

// Up to 32 primitives the sum is exact whatever beta; 33 walks a two-leaf tree whose second leaf
// holds one primitive. An empty surface gives zeros.
TEST(Traversal, SmallScenesAreExactWhateverBeta) {
    test::Random rng(11);
    {
        auto empty = make_scene(std::vector<Triangle>{});
        std::vector<float> const w = run_compute(*empty.engine, {{0, 0, 0}, {1, 2, 3}, {-1, 0, 5}}, -1.0f);
        EXPECT_EQ(w, std::vector<float>(3, 0.0f));
    }
    for (size_t n : {1u, 7u, 32u, 33u}) {
        SCOPED_TRACE(n);
        auto tris = make_scene(random_soup(n, 100 + n));
        std::vector<PointNormal> pts;
        for (size_t i = 0; i < n; ++i) pts.push_back({rng.point(-1, 1), rng.point(-0.1f, 0.1f)});
        auto points = make_scene(pts);
        std::vector<Vec3> const q = make_queries(tris.prims, 40, 10, 12 + n);
        std::vector<float> const t0 = run_compute(*tris.engine, q, 0.0f);
        std::vector<float> const p0 = run_compute(*points.engine, q, 0.0f);
        // Float summation of at most 33 terms against the compensated sum.
        EXPECT_LE(errors(run_compute(*tris.engine, q, NEVER), run_brute_force(*tris.engine, q)).max, 1e-5);
        EXPECT_LE(errors(run_compute(*points.engine, q, NEVER), run_brute_force(*points.engine, q)).max, 1e-5);
        if (n <= PRIMITIVES_PER_LEAF) {
            EXPECT_EQ(t0, run_compute(*tris.engine, q, 1e6f)) << "beta must not matter";
            EXPECT_EQ(p0, run_compute(*points.engine, q, 2.0f));
            EXPECT_LE(errors(t0, run_brute_force(*tris.engine, q)).max, 1e-5);
        } else {
            // beta 0: the root expansion, far from exact near the primitives.
            EXPECT_NE(t0, run_compute(*tris.engine, q, NEVER));
        }
    }
}

// A query's result depends on nothing but the query: not on its batch companions, its slot, the
// query count, the order of the input, the run or the number of host threads.
TEST(Traversal, ResultsDependOnlyOnTheQuery) {
    auto s = make_scene(torus(30, 12, 1.0f, 0.4f));
    std::vector<Vec3> q = make_queries(s.prims, 150, 50, 21);
    // Far outside the scene box, where Morton codes clamp.
    for (float d : {10.0f, 1e3f, 1e5f}) {
        q.push_back({d, -0.5f * d, 0.25f});
        q.push_back({-d, d, -d});
    }
    std::vector<float> const all = run_compute(*s.engine, q, -1.0f);
    EXPECT_LE(errors(all, run_brute_force(*s.engine, q)).max, far_field_max());
    double area = 0;
    for (Triangle const& t : s.prims) area += t.get_weight();
    for (size_t i = q.size() - 6; i < q.size(); ++i) {
        double const want = test::reference_winding(s.prims, q[i], 0.0);
        // Far away the root expansion alone remains; its remainder, (r/R)^3 < 0.003 at R = 10,
        // and its half rounding are small against the scale area / (4 pi R^2).
        double const R = q[i].length();
        EXPECT_NEAR(all[i], want, 0.01 * area / (4 * M_PI * R * R)) << i;
    }

    EXPECT_EQ(run_compute(*s.engine, q, -1.0f), all) << "run to run";
    for (size_t n : {1u, 31u, 33u, 100u}) {
        std::vector<Vec3> const part(q.begin(), q.begin() + n);
        std::vector<float> const got = run_compute(*s.engine, part, -1.0f);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << n << " queries";
    }
    std::vector<size_t> perm(q.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(5));
    std::vector<Vec3> shuffled;
    for (size_t i : perm) shuffled.push_back(q[i]);
    std::vector<float> const got = run_compute(*s.engine, shuffled, -1.0f);
    for (size_t k = 0; k < perm.size(); ++k) EXPECT_EQ(got[k], all[perm[k]]) << k;

    // Zero queries: an empty result and nothing launched.
    auto none = s.engine->compute(nullptr, 0, -1.0f, -1.0f, 0);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);

#if defined(GYRANT_FLAVOUR_HOST)
    {
        // The native walk runs on an OpenMP team.
        test::ScopedOmpThreads const saved;
        for (int t : {1, 3}) {
            omp_set_num_threads(t);
            EXPECT_EQ(run_compute(*s.engine, q, -1.0f), all) << t << " OpenMP threads";
        }
    }
    // The traversal kernel too, whichever order its blocks and lanes run in.
    test::KernelQueries const kernels;
    std::vector<float> const kernel_all = run_compute(*s.engine, q, -1.0f);
    test::for_each_schedule([&](test::Schedule const& schedule) {
        EXPECT_EQ(run_compute(*s.engine, q, -1.0f), kernel_all) << schedule;
    });
#endif
}

// Queries so far from the scene that the cubes of their offsets leave the float range walk with
// the far field through the direction; a packet mate nearer in keeps its bits, and the distant
// ones keep the root expansion's value, the open surface's area vector A seen from afar (summed
// exactly at that distance, even in double, the triangles' terms cancel to noise).
TEST(Traversal, DistantQueriesLeaveTheirPacketMatesUnchanged) {
    auto s = make_scene(hemisphere(3));
    std::vector<Vec3> const near = make_queries(s.prims, 8, 2, 23);  // one packet
    std::vector<float> const alone = run_compute(*s.engine, near, -1.0f);
    std::vector<Vec3> q = near;
    for (float d : {1e9f, 1e15f}) q.push_back({d, -0.5f * d, d});
    std::vector<float> const mixed = run_compute(*s.engine, q, -1.0f);
    for (size_t i = 0; i < near.size(); ++i) EXPECT_EQ(mixed[i], alone[i]) << i;
    double A[3] = {0, 0, 0}, area = 0;
    for (Triangle const& t : s.prims) {
        Vec3 const n = Vec3::cross(t.v1 - t.v0, t.v2 - t.v0);
        A[0] += 0.5 * n.x, A[1] += 0.5 * n.y, A[2] += 0.5 * n.z;
        area += t.get_weight();
    }
    for (size_t i = near.size(); i < q.size(); ++i) {
        double const R = q[i].length();
        double const want = -(A[0] * q[i].x + A[1] * q[i].y + A[2] * q[i].z) / (4 * M_PI * R * R * R);
        EXPECT_GT(std::fabs(want), 0.1 * area / (4 * M_PI * R * R)) << "seen from the side";
        EXPECT_NEAR(mixed[i], want, 0.01 * area / (4 * M_PI * R * R)) << i;
    }
}

// Negative beta and epsilon select the defaults; zero and positive values are used as given.
TEST(Traversal, NegativeArgumentsSelectDefaults) {
    auto tris = make_scene(random_soup(300, 31));
    auto points = make_scene(test::sphere_points(400));
    std::vector<Vec3> const q = make_queries(tris.prims, 60, 20, 32);
    EXPECT_EQ(run_compute(*tris.engine, q, -1.0f, -1.0f), run_compute(*tris.engine, q, 2.3f, 0.004f));
    EXPECT_EQ(run_compute(*points.engine, q, -1.0f, -1.0f), run_compute(*points.engine, q, 2.0f, 0.004f));
    EXPECT_NE(run_compute(*points.engine, q, -1.0f, 0.05f), run_compute(*points.engine, q, -1.0f, -1.0f));
}

// A sphere of radius 15 wound eight times over (within the extents the engine keeps as they
// are): its moments pass the half range, so stored coefficients are infinite. Such nodes are
// walked instead of accepted, and the results stay finite and right.
TEST(Traversal, CoefficientsBeyondHalfRangeAreWalked) {
    std::vector<Triangle> const once = test::soup(test::icosphere(3), 15.0);
    std::vector<Triangle> wound;
    for (int k = 0; k < 8; ++k) wound.insert(wound.end(), once.begin(), once.end());
    auto s = make_scene(wound);
    ASSERT_EQ(s.engine->unit_scale(), 1.0f);
    TailorCoefficientsF16 root;
    ASSERT_EQ(cudaMemcpy(&root, GyrantBackendTestAccess::bvh8_coefficients(*s.engine), sizeof root,
                         cudaMemcpyDeviceToHost), cudaSuccess);
    TailorCoefficients const wide = TailorCoefficients::from_f16(root);
    bool overflowed = false;
    for (float v : wide.first_order.m) overflowed |= !std::isfinite(v);
    ASSERT_TRUE(overflowed) << "the scene must overflow the half range";

    std::vector<Vec3> q = make_queries(s.prims, 96, 32, 61);
    q.push_back({0, 0, 0});
    q.push_back({1000, 0, 0});
    std::vector<float> const got = run_compute(*s.engine, q, -1.0f);
    for (float v : got) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(errors(got, run_brute_force(*s.engine, q)).max, 8 * far_field_max());  // eight layers' errors
    EXPECT_NEAR(got[q.size() - 2], 8.0f, 8e-3f);
}

// ---- deep trees and the stack -------------------------------------------------------------------

// Clusters nested 17 levels deep with geometrically growing distances: a walk that pushed every
// child separately would need more than 64 entries. The results still equal the exact sum.
TEST(Traversal, DeepUnbalancedTreeMatchesBruteForce) {
    auto s = make_scene(nested_clusters(17, 128));
    TreeShape const shape = shape_of(nodes_of(*s.engine));
    std::printf("[ deep tree ] %zu points, depth %u, per-child stack %zu\n", s.prims.size(),
                shape.depth, shape.per_child_stack);
    EXPECT_GT(shape.per_child_stack, 64u);
    ASSERT_LT(shape.depth, TRAVERSAL_STACK_CAPACITY);

    // Queries around the clusters of every level, and uniform ones.
    test::Random rng(42);
    std::vector<Vec3> q = make_queries(s.prims, 64, 0, 43);
    for (size_t i = 0; i < s.prims.size(); i += 37) q.push_back(s.prims[i].position * (1.0f + rng.uniform(-0.2f, 0.2f)));

    float const eps = -1.0f;
    std::vector<float> const exact = run_brute_force(*s.engine, q, eps);
    std::vector<float> const all_exact = run_compute(*s.engine, q, NEVER, eps);
    EXPECT_LE(errors(all_exact, exact).max, EXACT_TOLERANCE);
    Errors const e = errors(run_compute(*s.engine, q, -1.0f, eps), exact);
    std::printf("[ deep tree ] max|err| %.3g mean %.3g\n", e.max, e.mean);
    EXPECT_LE(e.max, far_field_max());
    EXPECT_LE(e.mean, far_field_mean());
}

// A stack too small for the tree: the overflow fallback sums the subtrees it cannot push exactly,
// so nothing is lost or counted twice, whatever beta.
TEST(Traversal, FullStackFallsBackToExactSums) {
    auto tris = make_scene(test::soup(test::icosphere(5)));
    auto points = make_scene(nested_clusters(6, 64));
    ASSERT_GT(shape_of(nodes_of(*tris.engine)).depth, TRAVERSAL_SHALLOW_STACK_CAPACITY);
    ASSERT_GT(shape_of(nodes_of(*points.engine)).depth, TRAVERSAL_SHALLOW_STACK_CAPACITY);
    expect_slot_zero_starts_every_range(*tris.engine);
    expect_slot_zero_starts_every_range(*points.engine);
    std::vector<Vec3> const qt = make_queries(tris.prims, 96, 32, 52);
    std::vector<Vec3> const qp = make_queries(points.prims, 96, 32, 53);
    float const eps = 0.004f;

    std::vector<float> const exact_t = run_brute_force(*tris.engine, qt);
    std::vector<float> const exact_p = run_brute_force(*points.engine, qp);
    EXPECT_LE(errors(run_traversal<Triangle, TRAVERSAL_SHALLOW_STACK_CAPACITY>(*tris.engine, qt, NEVER, eps),
                     exact_t).max, EXACT_TOLERANCE);
    EXPECT_LE(errors(run_traversal<PointNormal, TRAVERSAL_SHALLOW_STACK_CAPACITY>(*points.engine, qp, NEVER, eps),
                     exact_p).max, EXACT_TOLERANCE);

    // With expansions: the fallback replaces some accepted nodes by exact sums, so the results
    // differ from the full walk's but stay within the far-field tolerance.
    std::vector<float> const shallow_t =
        run_traversal<Triangle, TRAVERSAL_SHALLOW_STACK_CAPACITY>(*tris.engine, qt, 2.3f, eps);
    std::vector<float> const full_t = run_traversal<Triangle, TRAVERSAL_STACK_CAPACITY>(*tris.engine, qt, 2.3f, eps);
    {
        test::KernelQueries const kernels;
        EXPECT_EQ(full_t, run_compute(*tris.engine, qt, 2.3f, eps)) << "the order of the queries does not matter";
    }
    EXPECT_NE(shallow_t, full_t) << "the fallback must have been taken";
    EXPECT_LE(errors(shallow_t, exact_t).max, far_field_max());
    std::vector<float> const shallow_p =
        run_traversal<PointNormal, TRAVERSAL_SHALLOW_STACK_CAPACITY>(*points.engine, qp, 2.0f, eps);
    EXPECT_LE(errors(shallow_p, exact_p).max, far_field_max());
}

// ---- a hierarchy built here, deeper than any stack ------------------------------------------------

//! The records the traversal reads, built on the host from primitives in leaf order: every node
//! splits its leaf range into the parts `split` returns (the first starting at the range's
//! start, as the collapse keeps it), a part of one leaf becoming a Leaf slot. Centres are the
//! mean centroids, radii the largest distance rounded up to half, expansions summed in float.
template <class T>
struct HandTree {
    std::vector<BVH8Node> nodes;
    std::vector<LeafPointers> rows;
    std::vector<TailorCoefficientsF16> node_coefficients, leaf_coefficients;
    std::vector<AABB> leaf_boxes;
};

struct LeafRange {
    unsigned first, end;
};

template <class T>
HandTree<T> hand_tree(std::vector<T> const& prims, std::vector<LeafRange> (*split)(LeafRange)) {
    size_t const n = prims.size();
    unsigned const L = static_cast<unsigned>((n + PRIMITIVES_PER_LEAF - 1) / PRIMITIVES_PER_LEAF);
    auto records = [&](LeafRange r, Vec3& centre, __half& radius, TailorCoefficientsF16& e) {
        size_t const lo = size_t{r.first} * PRIMITIVES_PER_LEAF;
        size_t const hi = std::min(n, size_t{r.end} * PRIMITIVES_PER_LEAF);
        Vec3 sum{0, 0, 0};
        for (size_t i = lo; i < hi; ++i) sum += prims[i].centroid();
        centre = sum * (1.0f / static_cast<float>(hi - lo));
        float far = 0;
        TailorCoefficients t{};
        for (size_t i = lo; i < hi; ++i) {
            far = std::max(far, prims[i].max_distance_to(centre));
            Vec3 z;
            Mat3x3 m;
            Tensor3_compressed s;
            prims[i].get_tailor_terms(centre, true, z, m, s);
            t.zero_order += z;
            t.first_order += m;
            for (int k = 0; k < 18; ++k) t.second_order.t[k] += s.t[k];
        }
        radius = __float2half_ru(far);
        std::memset(&e, 0, sizeof e);
        e.zero_order = t.zero_order;
        e.first_order = t.first_order;
        e.second_order = t.second_order;
    };
    HandTree<T> tree;
    tree.leaf_boxes.resize(L);
    tree.leaf_coefficients.resize(L);
    for (unsigned j = 0; j < L; ++j) {
        std::memset(&tree.leaf_boxes[j], 0, sizeof(AABB));
        records({j, j + 1}, tree.leaf_boxes[j].center, tree.leaf_boxes[j].radius, tree.leaf_coefficients[j]);
    }
    std::vector<LeafRange> queue{{0, L}};  // breadth first: a node's internal children are consecutive
    for (size_t v = 0; v < queue.size(); ++v) {
        BVH8Node node;
        std::memset(&node, 0, sizeof node);
        LeafPointers row;
        std::fill(std::begin(row.leaves), std::end(row.leaves), INVALID_INDEX);
        node.first_child = static_cast<uint32_t>(queue.size());
        std::vector<LeafRange> const parts = split(queue[v]);
        for (unsigned k = 0; k < parts.size(); ++k) {
            if (parts[k].end - parts[k].first == 1) {
                node.setChildMeta(k, ChildType::Leaf);
                row.leaves[k] = parts[k].first;
            } else {
                node.setChildMeta(k, ChildType::Internal);
                queue.push_back(parts[k]);
            }
        }
        TailorCoefficientsF16 e;
        records(queue[v], node.center, node.radius, e);
        tree.nodes.push_back(node);
        tree.rows.push_back(row);
        tree.node_coefficients.push_back(e);
    }
    return tree;
}

template <class T>
std::vector<float> run_hand_tree(HandTree<T> const& tree, std::vector<T> const& prims,
                                 std::vector<Vec3> const& queries, float beta, float epsilon) {
    DeviceArray<BVH8Node> nodes(tree.nodes);
    DeviceArray<LeafPointers> rows(tree.rows);
    DeviceArray<TailorCoefficientsF16> node_coefficients(tree.node_coefficients);
    DeviceArray<TailorCoefficientsF16> leaf_coefficients(tree.leaf_coefficients);
    DeviceArray<AABB> boxes(tree.leaf_boxes);
    DeviceArray<float> planes(test::to_planes(prims));
    std::vector<unsigned> order(queries.size());
    std::iota(order.begin(), order.end(), 0u);
    DeviceArray<Vec3> d_queries(queries);
    DeviceArray<unsigned> d_order(order);
    DeviceArray<float> out(queries.size());
    DeviceArray<unsigned> counter(1);
    ComputeWindingNumbersParams<T> p{d_queries.get(), d_order.get(), nodes.get(), rows.get(),
                                     node_coefficients.get(), leaf_coefficients.get(), boxes.get(),
                                     SoAView<T>{planes.get(), prims.size()},
                                     static_cast<unsigned>(queries.size()),
                                     static_cast<unsigned>(prims.size()), out.get(), counter.get(),
                                     beta, epsilon, 1.0f};
    compute_winding_numbers<T>(p, 0, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.download();
}

//! Two leaves in slot 0, everything else in slot 1: visited first, it leaves slot 0 pending
//! on the stack at every level.
std::vector<LeafRange> ladder(LeafRange r) {
    if (r.end - r.first <= 3) {
        std::vector<LeafRange> leaves;
        for (unsigned j = r.first; j < r.end; ++j) leaves.push_back({j, j + 1});
        return leaves;
    }
    return {{r.first, r.first + 2}, {r.first + 2, r.end}};
}

// A ladder 150 levels deep holds a pending entry per level, more than the stack's capacity:
// the walk must still count every primitive exactly once.
TEST(Traversal, DeeperThanTheStackIsStillExact) {
    test::Random rng(81);
    std::vector<PointNormal> pts;
    for (int i = 0; i < 2 * 150 * 32 + 64; ++i) {
        float const t = 0.002f * static_cast<float>(i);  // along a helix, in leaf order
        Vec3 const p{std::cos(t), std::sin(t), 0.05f * t};
        pts.push_back({p + rng.point(-0.01f, 0.01f), rng.point(-1, 1) * 0.002f});
    }
    HandTree<PointNormal> const tree = hand_tree(pts, ladder);
    TreeShape const shape = shape_of(tree.nodes);
    ASSERT_GT(shape.depth, TRAVERSAL_STACK_CAPACITY);

    std::vector<Vec3> q;
    for (int i = 0; i < 48; ++i) q.push_back(pts[rng.bits() % pts.size()].position + rng.point(-0.1f, 0.1f));
    for (int i = 0; i < 16; ++i) q.push_back(rng.point(-2, 2));
    DeviceArray<Vec3> d_q(q);
    DeviceArray<float> planes(test::to_planes(pts));
    DeviceArray<float> exact_out(q.size());
    compute_brute_force<PointNormal>(d_q.get(), planes.get(), static_cast<unsigned>(q.size()),
                                     static_cast<unsigned>(pts.size()), exact_out.get(), 0.004f, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> const exact = exact_out.download();

    EXPECT_LE(errors(run_hand_tree(tree, pts, q, NEVER, 0.004f), exact).max, EXACT_TOLERANCE);
    // Random normals leave nothing to cancel, so the far field is coarser here than on surfaces:
    // at beta 2 the worst error measures 0.025 with this stack and with one deep enough for the
    // whole tree alike; beta 8 cuts the beta^-3 remainder 64-fold (measured 6e-5).
    EXPECT_LE(errors(run_hand_tree(tree, pts, q, 2.0f, 0.004f), exact).max, 0.05);
    EXPECT_LE(errors(run_hand_tree(tree, pts, q, 8.0f, 0.004f), exact).max, 5e-4);
}

}  // namespace

// ---- the native walk of the host flavour ---------------------------------------------------------

#if defined(GYRANT_FLAVOUR_HOST)
//! Every bit of every result equal (NaN patterns included).
void expect_same_bits(std::vector<float> const& got, std::vector<float> const& want, char const* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && differing++ == 0) first = i;
    EXPECT_EQ(differing, 0u) << what << ": first at " << first << ", " << got[first] << " against "
                             << want[first];
}

//! The native walk against the emulated kernel on the same engine and queries: bit for bit when
//! it reproduces the kernels' arithmetic (which implies exact leaves), which shows that it accepts
//! the same nodes and adds the same terms in the same order. With exact leaves, its own
//! single-precision expansions and vectorised atan2 it is at least as accurate against the exact
//! sum: the kernels' half/bfloat16 evaluation errors (about 2^-11 of each accepted term) are gone,
//! so its error moves by at most that much.
template <class T>
void expect_native_walk_matches_kernel(char const* name, Scene<T> const& s, std::vector<Vec3> const& q) {
    SCOPED_TRACE(name);
    std::vector<float> const exact = run_brute_force(*s.engine, q, 0.0f);
    for (float beta : {-1.0f, 0.0f, 1.5f, NEVER}) {
        for (float eps : {-1.0f, 0.0f}) {
            float const resolved_beta = beta < 0 ? (std::is_same_v<T, Triangle> ? 2.3f : 2.0f) : beta;
            float const resolved_eps = eps < 0 ? 0.004f : eps;
            std::vector<float> const kernel = run_traversal<T, TRAVERSAL_STACK_CAPACITY>(*s.engine, q, resolved_beta, resolved_eps);
            {
                test::BitwiseNativeQueries const bitwise;
                expect_same_bits(run_compute(*s.engine, q, beta, eps), kernel, "reproducing the kernels");
            }
            if (beta == 0.0f || eps != 0.0f) continue;  // accuracy only where it is defined
            gyrant::cpu::ScopedTestHooks hooks;
            hooks.exact_leaves(true);
            Errors const native = errors(run_compute(*s.engine, q, beta, eps), exact);
            Errors const emulated = errors(kernel, exact);
            std::printf("[ %s ] beta %g: max|err| native %.3g kernel %.3g, mean %.3g %.3g\n", name, beta,
                        native.max, emulated.max, native.mean, emulated.mean);
            EXPECT_LE(native.max, emulated.max + 1e-4);
            EXPECT_LE(native.mean, emulated.mean * 1.02 + 1e-7);
        }
    }
}

TEST(NativeWalk, MatchesTheKernel) {
    {
        auto s = make_scene(test::soup(test::icosphere(3)));
        expect_native_walk_matches_kernel("icosphere", s, make_queries(s.prims, 300, 200, 81));
    }
    {
        auto s = make_scene(hemisphere(3));
        expect_native_walk_matches_kernel("hemisphere", s, make_queries(s.prims, 100, 100, 82));
    }
    {
        auto s = make_scene(random_soup(1000, 83));
        expect_native_walk_matches_kernel("soup", s, make_queries(s.prims, 200, 100, 84));
    }
    {
        auto s = make_scene(test::sphere_points(3000));
        expect_native_walk_matches_kernel("sphere points", s, make_queries(s.prims, 200, 100, 85));
    }
    {
        auto s = make_scene(nested_clusters(10, 64));
        expect_native_walk_matches_kernel("nested clusters", s, make_queries(s.prims, 100, 100, 86));
    }
}

// The default walk, with groups, against the double-precision reference on every kind of scene
// the suite knows, within the far-field bounds above (their reason covers the groups); with
// exact leaves it is the same walk without the groups' remainders, so both stay within them, and
// the groups must really be taken.
template <class T>
void expect_grouped_walk_near_reference(char const* name, std::vector<T> prims, std::vector<Vec3> const& q,
                                        float beta = -1.0f) {
    SCOPED_TRACE(name);
    auto s = make_scene(std::move(prims));
    double const eps = std::is_same_v<T, Triangle> ? 0.0 : 0.004;  // the engine's default
    std::vector<float> const grouped = run_compute(*s.engine, q, beta);
    std::vector<float> exact_leaves;
    {
        gyrant::cpu::ScopedTestHooks hooks;
        hooks.exact_leaves(true);
        exact_leaves = run_compute(*s.engine, q, beta);
    }
    std::vector<double> want(q.size());
    for (size_t i = 0; i < q.size(); ++i) want[i] = test::reference_winding(s.prims, q[i], eps);
    Errors e, base;
    size_t nan = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        // NaN geometry gives NaN wherever the reference is NaN, and nowhere else.
        ASSERT_EQ(std::isnan(grouped[i]), std::isnan(want[i])) << i;
        if (std::isnan(want[i])) {
            ++nan;
            continue;
        }
        e.max = std::max(e.max, std::fabs(grouped[i] - want[i]));
        e.mean += std::fabs(grouped[i] - want[i]);
        base.max = std::max(base.max, std::fabs(exact_leaves[i] - want[i]));
        base.mean += std::fabs(exact_leaves[i] - want[i]);
    }
    if (q.size() > nan) e.mean /= q.size() - nan, base.mean /= q.size() - nan;
    std::printf("[ %s ] grouped max|err| %.3g mean %.3g; exact leaves %.3g %.3g\n", name, e.max, e.mean, base.max,
                base.mean);
    EXPECT_LE(e.max, far_field_max());
    EXPECT_LE(e.mean, far_field_mean());
    if (s.prims.size() > PRIMITIVES_PER_LEAF && nan == 0)
        EXPECT_NE(std::memcmp(grouped.data(), exact_leaves.data(), q.size() * sizeof(float)), 0) << "no group taken";
    // Packets that are not full, and no queries at all, change no query's value.
    for (size_t n : {size_t{1}, size_t{15}, size_t{17}, size_t{33}}) {
        if (n > q.size()) continue;
        std::vector<float> const part = run_compute(*s.engine, std::vector<Vec3>(q.begin(), q.begin() + n), beta);
        EXPECT_EQ(std::memcmp(part.data(), grouped.data(), n * sizeof(float)), 0) << n << " queries";
    }
    EXPECT_TRUE(run_compute(*s.engine, {}, beta).empty());
}

TEST(NativeWalk, GroupedWalkStaysNearTheReference) {
    {
        auto const tris = random_soup(700, 3);
        expect_grouped_walk_near_reference("soup", tris, make_queries(tris, 160, 64, 4));
    }
    {
        auto const tris = test::soup(test::icosphere(3));
        expect_grouped_walk_near_reference("closed mesh", tris, make_queries(tris, 160, 64, 1));
        // beta 0 accepts the root: no group is ever reached, so the walks agree bit for bit.
        auto s = make_scene(tris);
        std::vector<Vec3> const q = make_queries(tris, 40, 40, 7);
        std::vector<float> const grouped = run_compute(*s.engine, q, 0.0f);
        gyrant::cpu::ScopedTestHooks hooks;
        hooks.exact_leaves(true);
        EXPECT_EQ(std::memcmp(grouped.data(), run_compute(*s.engine, q, 0.0f).data(), q.size() * sizeof(float)), 0);
    }
    {
        auto const tris = hemisphere(3);
        expect_grouped_walk_near_reference("open mesh", tris, make_queries(tris, 160, 64, 5));
    }
    {
        auto const pts = test::sphere_points(2000);
        expect_grouped_walk_near_reference("point cloud", pts, make_queries(pts, 160, 64, 6));
    }
    {
        auto const pts = nested_clusters(12, 64);
        std::vector<Vec3> q = make_queries(pts, 64, 0, 43);
        for (size_t i = 0; i < pts.size(); i += 29) q.push_back(pts[i].position * 1.1f);
        expect_grouped_walk_near_reference("deep unbalanced cloud", pts, q);
    }
    {
        // One NaN vertex: its group is never accepted, so the NaN reaches every query, as in the sum.
        auto tris = random_soup(300, 8);
        tris[170].v1.y = std::numeric_limits<float>::quiet_NaN();
        expect_grouped_walk_near_reference("NaN vertex", tris, make_queries(random_soup(300, 8), 40, 10, 9));
    }
    {
        // Coordinates beyond the half range: the engine's frame brings them back.
        auto const tris = test::soup(test::icosphere(3), 3e6);
        expect_grouped_walk_near_reference("beyond half range", tris, make_queries(tris, 100, 60, 10));
    }
    for (size_t n : {32u, 33u}) {
        auto const tris = random_soup(n, 200 + n);
        expect_grouped_walk_near_reference(n == 32 ? "32 triangles" : "33 triangles", tris,
                                           make_queries(tris, 40, 30, 300 + n));
    }
}

// Every compiled instruction set this machine runs, and any number of threads, gives the same
// bits: no result depends on the vector width or on which thread takes a query.
TEST(NativeWalk, SameBitsOnEveryInstructionSetAndThreadCount) {
    auto tris = make_scene(torus(48, 20, 1.0f, 0.35f));
    auto points = make_scene(test::sphere_points(2500));
    std::vector<Vec3> const q = make_queries(tris.prims, 500, 300, 95);
    std::vector<Vec3> const few(q.begin(), q.begin() + 300);
    // The point gradient runs through the same walk with three channels.
    auto const gradient = [&] {
        DeviceArray<Vec3> d(q);
        return test::results(points.engine->gradient(reinterpret_cast<float const*>(d.get()), q.size(), -1.0f, 0.02f, 0),
                             3 * q.size());
    };
    auto const all = [&] {
        return std::vector<std::vector<float>>{run_compute(*tris.engine, q, -1.0f), run_compute(*points.engine, q, -1.0f),
                                               run_compute(*points.engine, q, -1.0f, 0.02f),
                                               run_brute_force(*tris.engine, few), run_brute_force(*points.engine, few),
                                               gradient()};
    };
    // One reference per kind of target: with fused multiply-adds or without (which round the
    // terms' products separately).
    std::map<bool, std::vector<std::vector<float>>> reference;
    // With the kernels' arithmetic every target gives the kernels' bits: the same nodes accepted.
    auto const kernel_bits = [&] {
        test::BitwiseNativeQueries bitwise;
        return std::vector<std::vector<float>>{run_compute(*tris.engine, q, -1.0f), run_compute(*points.engine, q, -1.0f)};
    };
    std::vector<std::vector<float>> kernel_reference;
    std::vector<char const*> const targets = gyrant::cpu::available_simd_targets();
    EXPECT_GE(targets.size(), 1u);
    // The target and the thread count come back on every way out, a failed assertion included.
    gyrant::cpu::ScopedTestHooks hooks;
    test::ScopedOmpThreads const saved_threads;
    for (char const* target : targets) {
        ASSERT_TRUE(hooks.simd_target(target));
        EXPECT_STREQ(gyrant::cpu::simd_target(), target);
        if (kernel_reference.empty()) kernel_reference = kernel_bits();
        else EXPECT_TRUE(kernel_bits() == kernel_reference) << target;
        bool const fused = gyrant::cpu::simd_fuses();
        if (reference.count(fused) == 0) reference[fused] = all();
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            std::vector<std::vector<float>> const got = all();
            for (size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(std::memcmp(got[k].data(), reference[fused][k].data(), got[k].size() * sizeof(float)), 0)
                    << target << ", " << threads << " threads, result " << k;
        }
    }
    if (reference.size() == 2) {
        // The same accepted nodes: only the terms' roundings differ, a few float units of the
        // largest terms summed (at most 0.5 each). Winding numbers only: the gradient's terms
        // are not bounded by 0.5.
        for (size_t k = 0; k + 1 < reference[true].size(); ++k)
            for (size_t i = 0; i < reference[true][k].size(); ++i)
                ASSERT_NEAR(reference[false][k][i], reference[true][k][i], 2e-5) << "result " << k << ", query " << i;
    }
    EXPECT_TRUE(hooks.simd_target(nullptr));
    EXPECT_FALSE(hooks.simd_target("no such target"));
}
#endif

// ---- measurement (run with --gtest_also_run_disabled_tests) --------------------------------------

// Accuracy and time on about 100k primitives and 100k uniform queries. The brute-force reference
// runs on the first GYRANT_MEASURE_REFERENCE queries (default 10000) to keep it affordable on a
// CPU; errors are taken over those.
template <class T>
void measure(char const* name, Scene<T> const& s, std::vector<Vec3> const& q, size_t reference) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    std::vector<Vec3> const sub(q.begin(), q.begin() + std::min(reference, q.size()));
    auto const t0 = clock::now();
    std::vector<float> const exact = run_brute_force(*s.engine, sub);
    auto const t1 = clock::now();
    std::printf("[ %s ] %zu primitives, %zu queries (brute force on %zu: %.2f s)\n", name,
                s.prims.size(), q.size(), sub.size(), seconds(t0, t1));
    for (float beta : {-1.0f, 1.5f, 3.0f}) {
        auto const a = clock::now();
        std::vector<float> const fast = run_compute(*s.engine, q, beta);
        auto const b = clock::now();
        std::vector<float> const head(fast.begin(), fast.begin() + sub.size());
        Errors const e = errors(head, exact);
        std::printf("[ %s ] beta %-7s compute %.2f s for %zu queries; max|err| %.3g mean|err| %.3g\n",
                    name, beta < 0 ? "default" : (beta == 1.5f ? "1.5" : "3"), seconds(a, b), q.size(),
                    e.max, e.mean);
    }
}

#if defined(GYRANT_FLAVOUR_HOST)
// Time of the native walk alone (200k uniform and 200k near queries; grouped, and with exact
// leaves) and of brute_force (2000 uniform queries) per instruction set.
TEST(TraversalMeasure, DISABLED_NativeWalk) {
    auto s = make_scene(test::soup(test::icosphere(6)));
    using clock = std::chrono::steady_clock;
    gyrant::cpu::ScopedTestHooks hooks;
    auto const seconds = [&](auto&& call) {
        call();
        auto const a = clock::now();
        call();
        return std::chrono::duration<double>(clock::now() - a).count();
    };
    for (auto [uniform, near] : {std::pair<size_t, size_t>{200000, 0}, {0, 200000}, {2000, 0}}) {
        std::vector<Vec3> const q = make_queries(s.prims, uniform, near, 91);
        for (char const* target : gyrant::cpu::available_simd_targets()) {
            // GYRANT_MEASURE_TARGETS (names separated by commas) narrows the instruction sets.
            char const* only = std::getenv("GYRANT_MEASURE_TARGETS");
            if (only != nullptr && ("," + std::string(only) + ",").find("," + std::string(target) + ",") == std::string::npos)
                continue;
            hooks.simd_target(target);
            if (q.size() == 2000) {
                double const t = seconds([&] { run_brute_force(*s.engine, q); });
                std::printf("[ icosphere %zu, %s ] brute_force: %.3f s, %.0f Mpairs/s\n", s.prims.size(), target, t,
                            q.size() * double(s.prims.size()) / t / 1e6);
                continue;
            }
            // The default walk, and the walk that sums every rejected leaf exactly.
            double const t = seconds([&] { run_compute(*s.engine, q, -1.0f); });
            hooks.exact_leaves(true);
            double const exact = seconds([&] { run_compute(*s.engine, q, -1.0f); });
            hooks.exact_leaves(false);
            std::printf("[ icosphere %zu, %s ] %s queries: %.3f s, %.0f k/s (exact leaves %.3f s, %.0f k/s)\n",
                        s.prims.size(), target, uniform ? "uniform" : "near", t, q.size() / t / 1e3, exact,
                        q.size() / exact / 1e3);
        }
    }
}
#endif

TEST(TraversalMeasure, DISABLED_LargeScenes) {
    size_t reference = 10000;
    if (char const* v = std::getenv("GYRANT_MEASURE_REFERENCE")) reference = std::strtoul(v, nullptr, 10);
    {
        auto s = make_scene(test::soup(test::icosphere(6)));
        measure("icosphere", s, make_queries(s.prims, 100000, 0, 71), reference);
    }
    {
        auto s = make_scene(test::sphere_points(100000));
        measure("sphere points", s, make_queries(s.prims, 100000, 0, 72), reference);
    }
}
