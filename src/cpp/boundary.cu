// The boundary chain and the exact boxes of the ray walk.
#include "platform.h"

#include "boundary.h"

#include "kernels/nearest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace gyrant {
namespace {

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

uint32_t bits_of(float v) {
    if (v == 0.0f) v = 0.0f;  // -0 is the same point as +0
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

//! Open addressing over a power-of-two table; keys are never removed.
template <class Key, class Hash>
class IdTable {
   public:
    explicit IdTable(uint64_t expected) {
        uint64_t size = 16;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, EMPTY);
        mask_ = size - 1;
    }
    //! The id of `key`, making it `next_id` when new (then `inserted` is set).
    uint32_t find_or_insert(Key const& key, std::vector<Key>& keys, bool& inserted) {
        uint64_t h = Hash{}(key) & mask_;
        while (true) {
            uint32_t const id = slots_[h];
            if (id == EMPTY) {
                slots_[h] = static_cast<uint32_t>(keys.size());
                keys.push_back(key);
                inserted = true;
                return slots_[h];
            }
            if (keys[id] == key) {
                inserted = false;
                return id;
            }
            h = (h + 1) & mask_;
        }
    }

   private:
    static constexpr uint32_t EMPTY = 0xffffffffu;
    std::vector<uint32_t> slots_;
    uint64_t mask_ = 0;
};

struct PointKey {
    uint32_t x, y, z;
    bool operator==(PointKey const&) const = default;
};
struct PointHash {
    uint64_t operator()(PointKey const& k) const {
        return mix((uint64_t{k.x} << 32 | k.y) ^ mix(k.z + 0x9e3779b97f4a7c15ull));
    }
};
struct EdgeHash {
    uint64_t operator()(uint64_t k) const { return mix(k); }
};

}  // namespace

std::vector<BoundarySegment> boundary_chain(float const* soa, uint64_t n) {
    std::vector<BoundarySegment> chain;
    if (n == 0) return chain;
    // Vertex ids by coordinates.
    std::vector<PointKey> points;
    points.reserve(n);
    IdTable<PointKey, PointHash> point_ids(3 * n);
    std::vector<uint32_t> corner(3 * n);
    for (uint64_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < 3; ++c) {
            PointKey const key{bits_of(soa[(3 * c) * n + i]), bits_of(soa[(3 * c + 1) * n + i]),
                               bits_of(soa[(3 * c + 2) * n + i])};
            bool inserted;
            corner[3 * i + c] = point_ids.find_or_insert(key, points, inserted);
        }
    // Net count of each undirected edge, counted in the direction from its smaller id.
    std::vector<uint64_t> edges;
    std::vector<int64_t> net;
    edges.reserve(n);
    IdTable<uint64_t, EdgeHash> edge_ids(3 * n / 2 + 1);
    for (uint64_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < 3; ++c) {
            uint32_t const a = corner[3 * i + c], b = corner[3 * i + (c + 1) % 3];
            if (a == b) continue;
            uint64_t const key = a < b ? (uint64_t{a} << 32 | b) : (uint64_t{b} << 32 | a);
            bool inserted;
            uint32_t const id = edge_ids.find_or_insert(key, edges, inserted);
            if (inserted) net.push_back(0);
            net[id] += a < b ? 1 : -1;
        }
    auto const point = [&](uint32_t id) {
        Vec3 v;
        std::memcpy(&v.x, &points[id].x, 4);
        std::memcpy(&v.y, &points[id].y, 4);
        std::memcpy(&v.z, &points[id].z, 4);
        return v;
    };
    for (size_t e = 0; e < edges.size(); ++e) {
        if (net[e] == 0) continue;
        uint32_t lo = static_cast<uint32_t>(edges[e] >> 32), hi = static_cast<uint32_t>(edges[e]);
        if (net[e] < 0) std::swap(lo, hi);
        BoundarySegment const s{point(lo), point(hi)};
        for (int64_t k = 0; k < std::abs(net[e]); ++k) chain.push_back(s);
    }
    return chain;
}

void ray_boxes(float const* soa, uint64_t n, BVH8Node const* nodes, LeafPointers const* leaf_pointers,
               uint32_t node_count, std::vector<RayBox>& node_boxes, std::vector<RayBox>& leaf_boxes) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    RayBox const empty{{inf, inf, inf}, {-inf, -inf, -inf}};
    auto const grow = [](RayBox& box, RayBox const& other) {
        for (int a = 0; a < 3; ++a) {
            box.lo[a] = std::fmin(box.lo[a], other.lo[a]);
            box.hi[a] = std::fmax(box.hi[a], other.hi[a]);
        }
    };
    uint64_t const leaves = (n + PRIMITIVES_PER_LEAF - 1) / PRIMITIVES_PER_LEAF;
    leaf_boxes.assign(leaves, empty);
    for (uint64_t i = 0; i < n; ++i) {
        RayBox& box = leaf_boxes[i / PRIMITIVES_PER_LEAF];
        for (unsigned c = 0; c < 3; ++c)
            for (int a = 0; a < 3; ++a) {
                float const v = soa[(3 * c + a) * n + i];
                box.lo[a] = std::fmin(box.lo[a], v);
                box.hi[a] = std::fmax(box.hi[a], v);
            }
    }
    node_boxes.assign(node_count, empty);
    for (uint32_t k = node_count; k-- > 0;) {
        BVH8Node const& node = nodes[k];
        uint32_t internal = node.first_child;
        for (unsigned slot = 0; slot < 8; ++slot) {
            ChildType const type = node.getChildMeta(slot);
            if (type == ChildType::Internal) {
                uint32_t const child = internal++;
                if (child > k && child < node_count) grow(node_boxes[k], node_boxes[child]);
            } else if (type == ChildType::Leaf) {
                uint32_t const leaf = leaf_pointers[k].leaves[slot];
                if (leaf < leaves) grow(node_boxes[k], leaf_boxes[leaf]);
            }
        }
    }
}

namespace {

using D3 = std::array<double, 3>;

D3 sub(D3 const& a, D3 const& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(D3 const& a, D3 const& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 cross(D3 const& a, D3 const& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(D3 const& a) { return std::sqrt(dot(a, a)); }

//! How near (relative to the coordinates' size) a triangle may come to another's plane or edge
//! lines and still count as clear of its interior: well above the nearest walk's rounding, so that
//! a query's nearest triangle is never mistaken for one that touches it.
constexpr double CONTACT_MARGIN = 1e-6;
//! A neighbour that shares corners is clear of the plane where its other corners leave it at more
//! than this slope (radians, about 3 degrees): then it comes within rounding of the plane only near
//! the shared corners, on the edges, never in the interior.
constexpr double CONTACT_SLOPE = 0.05;
//! Triangles a grid cell may hold and still be paired (the pairs grow as its square).
constexpr size_t CELL_LIMIT = 512;
//! The centroid's clearance is sought this far (times the inradius) and no further.
constexpr double CLEARANCE_REACH = 0.2;

struct Corners {
    std::array<D3, 3> v;
    std::array<float, 9> f;  // the same corners as stored, for exact comparison
};

Corners corners(float const* soa, uint64_t n, uint64_t i) {
    Corners c;
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned a = 0; a < 3; ++a) {
            c.f[3 * k + a] = soa[(3 * k + a) * n + i];
            c.v[k][a] = c.f[3 * k + a];
        }
    return c;
}

//! Whether triangle u stays clear of the interior of triangle t (nondegenerate, unit normal nt).
//! Either u's corners that t lacks lie strictly on one side of t's plane (then u meets that plane
//! only in the corners they share, t's edges or vertices), or u's part in that plane (its crossing
//! segment, or all of u where a corner lies near the plane) is separated from t, within the plane,
//! by a line through an edge of either (convex sets with disjoint interiors always are).
bool clear_of_interior(Corners const& t, D3 const& nt, Corners const& u) {
    std::array<int, 3> shared{-1, -1, -1};  // which corner of t each corner of u is
    int k = 0;
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned i = 0; i < 3; ++i)
            if (u.f[3 * j] == t.f[3 * i] && u.f[3 * j + 1] == t.f[3 * i + 1] && u.f[3 * j + 2] == t.f[3 * i + 2]) {
                shared[j] = static_cast<int>(i);
                ++k;
                break;
            }
    if (k == 3) return false;  // the same triangle twice
    double size = 0.0;
    for (unsigned j = 0; j < 9; ++j) size = std::max({size, std::fabs(double{t.f[j]}), std::fabs(double{u.f[j]})});
    double const margin = CONTACT_MARGIN * size;
    double const rounding = 1e-10 * size;
    std::array<double, 3> h{};
    bool near_plane = false;
    int above = 0, below = 0;
    for (unsigned j = 0; j < 3; ++j) {
        if (shared[j] >= 0) continue;
        h[j] = dot(sub(u.v[j], t.v[0]), nt);
        double tol = margin;
        for (unsigned s = 0; s < 3; ++s)
            if (shared[s] >= 0) tol = std::max(tol, CONTACT_SLOPE * norm(sub(u.v[j], u.v[s])));
        if (h[j] > tol) ++above;
        else if (h[j] < -tol) ++below;
        else near_plane = true;
    }
    if (!near_plane && (above == 0 || below == 0)) return true;
    // u's part in t's plane, held by these points (with the corners they share, which are t's).
    std::array<D3, 4> p{};
    std::array<int, 4> at{};  // t's corner, or -1
    int m = 0;
    for (unsigned j = 0; j < 3; ++j)
        if (near_plane || shared[j] >= 0) {
            p[m] = u.v[j];
            at[m++] = shared[j];
        }
    if (!near_plane)
        for (unsigned j = 0; j < 3; ++j)
            for (unsigned l = j + 1; l < 3; ++l)
                if (shared[j] < 0 && shared[l] < 0 && h[j] * h[l] < 0.0) {
                    double const r = h[j] / (h[j] - h[l]);
                    p[m] = {u.v[j][0] + r * (u.v[l][0] - u.v[j][0]), u.v[j][1] + r * (u.v[l][1] - u.v[j][1]),
                            u.v[j][2] + r * (u.v[l][2] - u.v[j][2])};
                    at[m++] = -1;
                }
    // Lines within t's plane: t's edges, and those between the points of u's part.
    auto const separates = [&](D3 const& along) {
        D3 axis = cross(along, nt);
        double const len = norm(axis);
        if (!(len > 0.0)) return false;
        for (double& x : axis) x /= len;
        for (double sign : {1.0, -1.0}) {
            double const t0 = sign * dot(t.v[0], axis), t1 = sign * dot(t.v[1], axis), t2 = sign * dot(t.v[2], axis);
            double const low = std::min({t0, t1, t2});
            bool ok = true;
            for (int q = 0; q < m && ok; ++q) {
                double const x = sign * dot(p[q], axis);
                // A shared corner is t's own: it may sit on the line where t's lowest corner does
                // (up to the rounding of two dot products; u then meets t only on its edges).
                ok = at[q] >= 0 ? x <= low + rounding : x < low - margin;
            }
            if (ok) return true;
        }
        return false;
    };
    for (unsigned i = 0; i < 3; ++i)
        if (separates(sub(t.v[(i + 1) % 3], t.v[i]))) return true;
    for (int a = 0; a < m; ++a)
        for (int b = a + 1; b < m; ++b)
            if (separates(sub(p[b], p[a]))) return true;
    return false;
}

}  // namespace

std::vector<float> interior_clearance(float const* soa, uint64_t n, std::vector<char> const& wanted) {
    std::vector<float> clearance(n, 0.0f);
    if (n == 0) return clearance;
    // Each triangle's box, grown by the reach of its centroid's clearance.
    std::vector<std::array<double, 6>> box(n);
    std::vector<double> reach(n, 0.0);
    double mean_side = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        Corners const c = corners(soa, n, i);
        D3 const nt = cross(sub(c.v[1], c.v[0]), sub(c.v[2], c.v[0]));
        double const perimeter = norm(sub(c.v[1], c.v[0])) + norm(sub(c.v[2], c.v[1])) + norm(sub(c.v[0], c.v[2]));
        double const inradius = perimeter > 0.0 ? norm(nt) / perimeter : 0.0;
        reach[i] = std::isfinite(inradius) ? CLEARANCE_REACH * inradius : 0.0;
        for (int a = 0; a < 3; ++a) {
            box[i][a] = std::min({c.v[0][a], c.v[1][a], c.v[2][a]}) - reach[i];
            box[i][3 + a] = std::max({c.v[0][a], c.v[1][a], c.v[2][a]}) + reach[i];
            if (!std::isfinite(box[i][a]) || !std::isfinite(box[i][3 + a])) return clearance;
            mean_side += (box[i][3 + a] - box[i][a]) / (3.0 * double(n));
        }
    }
    // A grid of cells about twice the mean box side; a box enters every cell it overlaps.
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    for (auto const& b : box)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], b[a]);
    double const cell = 2.0 * mean_side;
    if (!(cell > 0.0)) return clearance;
    uint64_t const budget = 64 * n + 4096;  // grid entries: beyond it, give up (no shortcut)
    // x - lo is never negative: truncation is the floor.
    auto const cell_of = [&](double x, int a) { return static_cast<int64_t>((x - lo[a]) / cell); };
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    for (uint64_t i = 0; i < n; ++i) {
        int64_t c0[3], c1[3];
        uint64_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            c0[a] = cell_of(box[i][a], a);
            c1[a] = cell_of(box[i][3 + a], a);
            cells *= static_cast<uint64_t>(c1[a] - c0[a] + 1);
        }
        if (cells > budget || entries.size() + cells > budget || c1[0] >= (1 << 21) || c1[1] >= (1 << 21) ||
            c1[2] >= (1 << 21))
            return clearance;
        for (int64_t x = c0[0]; x <= c1[0]; ++x)
            for (int64_t y = c0[1]; y <= c1[1]; ++y)
                for (int64_t z = c0[2]; z <= c1[2]; ++z)
                    entries.emplace_back(uint64_t(x) << 42 | uint64_t(y) << 21 | uint64_t(z), uint32_t(i));
    }
    std::sort(entries.begin(), entries.end());
    double scene = 0.0;  // the largest coordinate: margins relative to it hold for every pair
    for (uint64_t i = 0; i < 9 * n; ++i) scene = std::max(scene, std::fabs(double{soa[i]}));
    std::vector<char> touched(n, 0);
    std::vector<double> nearest(n, INFINITY);
    for (uint64_t i = 0; i < n; ++i) nearest[i] = reach[i];
    std::vector<Corners> tri(n);
    std::vector<D3> normal(n);
    for (uint64_t i = 0; i < n; ++i) {
        tri[i] = corners(soa, n, i);
        D3 const nt = cross(sub(tri[i].v[1], tri[i].v[0]), sub(tri[i].v[2], tri[i].v[0]));
        double const len = norm(nt);
        if (!(len > 0.0) || !(reach[i] > 0.0)) touched[i] = 1;
        normal[i] = len > 0.0 ? D3{nt[0] / len, nt[1] / len, nt[2] / len} : D3{0.0, 0.0, 0.0};
    }
    auto const centroid_distance = [&](uint64_t t, uint64_t u) {
        Vec3 const g{static_cast<float>((tri[t].v[0][0] + tri[t].v[1][0] + tri[t].v[2][0]) / 3.0),
                     static_cast<float>((tri[t].v[0][1] + tri[t].v[1][1] + tri[t].v[2][1]) / 3.0),
                     static_cast<float>((tri[t].v[0][2] + tri[t].v[1][2] + tri[t].v[2][2]) / 3.0)};
        Triangle const other{{tri[u].f[0], tri[u].f[1], tri[u].f[2]},
                             {tri[u].f[3], tri[u].f[4], tri[u].f[5]},
                             {tri[u].f[6], tri[u].f[7], tri[u].f[8]}};
        Vec3 closest;
        // Float rounding of the centroid and of the distance: a tenth off is far more than enough.
        return 0.9 * std::sqrt(double{triangle_distance2(other, g, closest)});
    };
    // Each triangle against the others in its cells, on all cores (each writes only its own
    // entries); a pair is tested in the cell of its overlap's low corner only, once per direction.
    // A cell too full to pair cheaply leaves its triangles without a shortcut.
    std::vector<size_t> starts;  // where each cell's run of entries begins, and the end
    for (size_t e = 0; e < entries.size(); ++e)
        if (e == 0 || entries[e].first != entries[e - 1].first) starts.push_back(e);
    starts.push_back(entries.size());
    for (size_t c = 0; c + 1 < starts.size(); ++c)
        if (starts[c + 1] - starts[c] > CELL_LIMIT)
            for (size_t e = starts[c]; e < starts[c + 1]; ++e) touched[entries[e].second] = 1;
    auto const run_of = [&](uint64_t key) {  // index into starts of the cell's run
        auto const it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(key, uint32_t{0}));
        return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), size_t(it - entries.begin())) -
                                   starts.begin()) - 1;
    };
#if defined(_OPENMP)
#pragma omp parallel for schedule(dynamic, 256)
#endif
    for (std::ptrdiff_t ti = 0; ti < static_cast<std::ptrdiff_t>(n); ++ti) {
        uint64_t const i = static_cast<uint64_t>(ti);
        if (touched[i] || !wanted[i]) continue;
        int64_t c0[3], c1[3];
        for (int a = 0; a < 3; ++a) {
            c0[a] = cell_of(box[i][a], a);
            c1[a] = cell_of(box[i][3 + a], a);
        }
        D3 const g{(tri[i].v[0][0] + tri[i].v[1][0] + tri[i].v[2][0]) / 3.0,
                   (tri[i].v[0][1] + tri[i].v[1][1] + tri[i].v[2][1]) / 3.0,
                   (tri[i].v[0][2] + tri[i].v[1][2] + tri[i].v[2][2]) / 3.0};
        bool hit = false;
        for (int64_t x = c0[0]; x <= c1[0] && !hit; ++x)
            for (int64_t y = c0[1]; y <= c1[1] && !hit; ++y)
                for (int64_t z = c0[2]; z <= c1[2] && !hit; ++z) {
                    uint64_t const key = uint64_t(x) << 42 | uint64_t(y) << 21 | uint64_t(z);
                    size_t const run = run_of(key);
                    for (size_t e = starts[run]; e < starts[run + 1] && !hit; ++e) {
                        uint32_t const j = entries[e].second;
                        if (j == i) continue;
                        auto const& a = box[i];
                        auto const& b = box[j];
                        bool overlap = true;
                        for (int d = 0; d < 3; ++d) overlap = overlap && std::max(a[d], b[d]) <= std::min(a[3 + d], b[3 + d]);
                        if (!overlap) continue;
                        uint64_t owner = 0;
                        for (int d = 0; d < 3; ++d) owner = owner << 21 | uint64_t(cell_of(std::max(a[d], b[d]), d));
                        if (owner != key) continue;
                        // Boxes apart by more than the margin (the grown ones overlap): clear at once.
                        double apart = 0.0;
                        for (int d = 0; d < 3; ++d) {
                            double const lo_j = std::min({tri[j].v[0][d], tri[j].v[1][d], tri[j].v[2][d]});
                            double const hi_j = std::max({tri[j].v[0][d], tri[j].v[1][d], tri[j].v[2][d]});
                            apart = std::max({apart, lo_j - (a[3 + d] - reach[i]), (a[d] + reach[i]) - hi_j});
                        }
                        if (!(apart > CONTACT_MARGIN * scene) && !clear_of_interior(tri[i], normal[i], tri[j])) {
                            hit = true;
                            break;
                        }
                        // The other's box lower-bounds its distance: most pairs need no more.
                        double box2 = 0.0;
                        for (int d = 0; d < 3; ++d) {
                            double const lo_j = std::min({tri[j].v[0][d], tri[j].v[1][d], tri[j].v[2][d]});
                            double const hi_j = std::max({tri[j].v[0][d], tri[j].v[1][d], tri[j].v[2][d]});
                            double const o = std::max({lo_j - g[d], g[d] - hi_j, 0.0});
                            box2 += o * o;
                        }
                        if (std::sqrt(box2) < nearest[i]) nearest[i] = std::min(nearest[i], centroid_distance(i, j));
                    }
                }
        if (hit) touched[i] = 1;
    }
    for (uint64_t i = 0; i < n; ++i)
        if (!touched[i] && wanted[i]) clearance[i] = static_cast<float>(nearest[i]);
    return clearance;
}

bool all_finite(float const* soa, uint64_t n) {
    for (uint64_t i = 0; i < 9 * n; ++i)
        if (!std::isfinite(soa[i])) return false;
    return true;
}

}  // namespace gyrant
