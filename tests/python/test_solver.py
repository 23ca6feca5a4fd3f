"""solve_normals on clouds whose outward normals are known: signs, inside/outside, the fit's
residual and independence from the thread count."""
import os
import subprocess
import sys

import numpy as np
import pytest

import gyrant_module
from gyrant_module import GyrantEngine


def sphere(n, rng):
    p = rng.normal(size=(n, 3))
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    return p, p.copy()


def torus(n, rng, big=1.0, small=0.35):
    # Angles drawn with density proportional to the area element (big + small cos v).
    u = rng.uniform(0, 2 * np.pi, 4 * n)
    v = rng.uniform(0, 2 * np.pi, 4 * n)
    keep = rng.uniform(0, big + small, 4 * n) < big + small * np.cos(v)
    u, v = u[keep][:n], v[keep][:n]
    normal = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], axis=1)
    centre = np.stack([big * np.cos(u), big * np.sin(u), np.zeros_like(u)], axis=1)
    return centre + small * normal, normal


def thin_shell(n, rng, axes=(1.0, 1.0, 0.08)):
    # A flattened closed ellipsoid, sampled evenly by area: its two sides are 0.16 apart, a few
    # point spacings.
    a = np.asarray(axes)
    s, _ = sphere(8 * n, rng)
    stretch = np.linalg.norm(s / a, axis=1)  # the map's area scaling, up to a constant
    s = s[rng.uniform(0, stretch.max(), len(s)) < stretch][:n]
    return s * a, s / a


def noisy_sphere(n, rng):
    # Gaussian noise of about half the point spacing (0.032 for 3000 points on the unit sphere).
    p, outward = sphere(n, rng)
    return p + rng.normal(scale=0.015, size=p.shape), outward


def box_around(points, margin=0.3, per_side=8):
    lo, hi = points.min(0) - margin, points.max(0) + margin
    g = np.linspace(0, 1, per_side)
    u, w = (x.ravel() for x in np.meshgrid(g, g))
    faces = []
    for axis in range(3):
        for side in (0.0, 1.0):
            f = np.empty((u.size, 3))
            others = [k for k in range(3) if k != axis]
            f[:, axis], f[:, others[0]], f[:, others[1]] = side, u, w
            faces.append(f)
    return lo + np.concatenate(faces) * (hi - lo)


def solve(dev, points, **options):
    extra = box_around(points)
    return GyrantEngine.solve_normals(dev.array(points), dev.array(extra), dev.array(np.zeros(len(extra))),
                                      **options)


@pytest.mark.parametrize("shape, inside, outside", [
    (sphere, [[0, 0, 0], [0.5, 0.2, -0.3]], [[1.4, 0, 0], [0, -0.2, 1.6]]),
    (torus, [[1, 0, 0], [0, -1, 0.1]], [[0, 0, 0], [2, 0, 0]]),
    (thin_shell, [[0, 0, 0], [0.5, 0.3, 0.01]], [[0, 0, 0.2], [1.2, 0, 0]]),
    (noisy_sphere, [[0, 0, 0], [0.5, 0.2, -0.3]], [[1.4, 0, 0], [0, -0.2, 1.6]]),
])
def test_recovers_outward_normals_and_the_inside(dev, shape, inside, outside):
    points, outward = shape(3000, np.random.default_rng(7))
    engine, info = solve(dev, points, return_history=True)
    mu = dev.to_numpy(engine.scaled_normals)
    agree = np.mean(np.einsum("ij,ij->i", mu, outward) > 0)
    assert agree >= 0.99, agree
    wn = dev.to_numpy(engine.compute(dev.array(np.array(inside + outside, dtype=float)), epsilon=info["epsilon"]))
    assert (wn[: len(inside)] > 0.5).all() and (wn[len(inside):] < 0.5).all(), wn
    # Scaled as a winding number: about 1 inside, 0 outside (the fit's targets alone leave a
    # noisy cloud's field short of 1).
    assert np.allclose(wn, [1.0] * len(inside) + [0.0] * len(outside), atol=0.08), wn
    # Conjugate gradients on the normal equations: the residual never grows (float rounding aside).
    r = np.asarray(info["residuals"])
    assert r[0] == 1.0 and r[-1] < 0.1 and (np.diff(r) <= 1e-3).all(), r


@pytest.mark.skipif(gyrant_module.flavour != "host", reason="OpenMP threads of the host flavour")
def test_normals_do_not_depend_on_the_thread_count(dev, tmp_path):
    points, _ = torus(2000, np.random.default_rng(3))
    here = dev.to_numpy(solve(dev, points, iterations=20).scaled_normals)
    np.save(tmp_path / "points.npy", points)
    code = f"""
import sys
import numpy as np
sys.path.insert(0, {os.path.dirname(__file__)!r})
from conftest import HostDevice
from test_solver import solve
points = np.load({str(tmp_path / "points.npy")!r})
np.save({str(tmp_path / "one_thread.npy")!r}, HostDevice().to_numpy(solve(HostDevice(), points, iterations=20).scaled_normals))
"""
    path = os.pathsep.join(p for p in [os.path.dirname(gyrant_module.__file__), os.environ.get("PYTHONPATH")] if p)
    subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, timeout=300,
                   env=dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=path))
    assert np.array_equal(np.load(tmp_path / "one_thread.npy"), here)


def test_orientations_do_not_depend_on_the_units(dev):
    # The solve runs in a frame of unit spacing: a power of two gives the same normals times its
    # square, bit for bit, and any factor from 1e-12 to 1e12 the same orientations.
    points, outward = sphere(3000, np.random.default_rng(7))
    box = box_around(points)

    def normals(s):
        extra = dev.array(box * s)
        engine = GyrantEngine.solve_normals(dev.array(points * s), extra, dev.array(np.zeros(len(box))))
        return dev.to_numpy(engine.scaled_normals)

    base = normals(1.0)
    assert (np.einsum("ij,ij->i", base, outward) > 0).all()
    np.testing.assert_array_equal(normals(2.0**40), base * np.float32(2.0**80))
    for s in (1e-12, 1e12):
        mu = normals(s)
        assert np.isfinite(mu).all(), s
        assert (np.einsum("ij,ij->i", mu, outward) > 0).all(), s


def test_points_without_a_surface_are_refused(dev):
    # Every normal would be zero: an error says why instead.
    with pytest.raises(RuntimeError, match=r"^solve_normals: all 50 points coincide"):
        solve(dev, np.full((50, 3), 0.25))
    with pytest.raises(RuntimeError, match=r"^solve_normals: one point spans no surface"):
        solve(dev, np.full((1, 3), 0.25))


def box_mesh(lo, hi):
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = np.array([t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))])
    return np.asarray(lo) + corners * (np.asarray(hi) - lo), faces


def sample_mesh(vertices, faces, n, rng):
    """n points uniform by area, with their faces' outward unit normals and the area per point."""
    cross = np.cross(vertices[faces[:, 1]] - vertices[faces[:, 0]], vertices[faces[:, 2]] - vertices[faces[:, 0]])
    area = np.linalg.norm(cross, axis=1)
    face = rng.choice(len(faces), n, p=area / area.sum())
    u, v = rng.random((2, n))
    u, v = np.where(u + v > 1, 1 - u, u), np.where(u + v > 1, 1 - v, v)
    a, b, c = (vertices[faces[face, k]] for k in range(3))
    return a + u[:, None] * (b - a) + v[:, None] * (c - a), cross[face] / area[face, None], area.sum() / 2 / n


def test_thin_fins_under_noise_keep_both_sheets(dev):
    # Two fins two to three point spacings thick standing on a block, noise 5% of their
    # thickness, fitted on a coarse subset whose spacing exceeds the fins' thickness: unless the
    # subset is denser on the fins, the fit takes a fin for one oriented sheet. Its inside/outside
    # still trails the true normals' by about a point here (the field's scale on the fins).
    thick = 0.03
    boxes = [box_mesh((0, 0, 0), (1, 1, 0.3))] + [box_mesh((x, 0, 0.35), (x + thick, 1, 0.9)) for x in (0.2, 0.7)]
    vertices = np.concatenate([v for v, _ in boxes])
    faces = np.concatenate([f + 8 * k for k, (_, f) in enumerate(boxes)])
    rng = np.random.default_rng(1)
    points, outward, area = sample_mesh(vertices, faces, 6000, rng)
    points = points + rng.normal(scale=0.05 * thick, size=points.shape)
    engine, info = solve(dev, points, return_history=True, coarse_points=1500)
    mu = dev.to_numpy(engine.scaled_normals)
    assert np.mean(np.einsum("ij,ij->i", mu, outward) > 0) >= 0.99
    queries = rng.uniform((-0.05, -0.05, -0.05), (1.05, 1.05, 0.95), size=(20000, 3))
    mesh = GyrantEngine(dev.array(vertices), dev.array(faces, np.uint32))
    inside = dev.to_numpy(mesh.compute(dev.array(queries))) > 0.5
    true_normals = GyrantEngine(dev.array(points), dev.array(outward * area))

    def right(e):
        return np.mean((dev.to_numpy(e.compute(dev.array(queries), epsilon=info["epsilon"])) > 0.5) == inside)

    assert right(engine) >= right(true_normals) - 0.015, (right(engine), right(true_normals))


def test_a_noisy_hollow_sphere_orients_its_inner_sheet_inwards(dev):
    # Two concentric sheets two point spacings apart, noise 20% of the wall: the fit's field cannot
    # resolve the wall and leaves about a tenth of the normals flipped, and the jump of w across
    # it measures both sheets. Each sheet takes one sign (the inner one facing the cavity) and the
    # sheets' own area per point as the scale.
    rng = np.random.default_rng(5)
    n, inner = 3000, 0.9
    m = round(n / (1 + inner**2))
    a, _ = sphere(m, rng)
    b, _ = sphere(n - m, rng)
    points = np.concatenate([a, inner * b]) + rng.normal(scale=0.2 * (1 - inner), size=(n, 3))
    outward = np.concatenate([a, -b])
    engine, info = solve(dev, points, return_history=True)
    mu = dev.to_numpy(engine.scaled_normals)
    assert np.mean(np.einsum("ij,ij->i", mu, outward) > 0) >= 0.97
    queries = rng.uniform(-1.1, 1.1, size=(20000, 3))
    r = np.linalg.norm(queries, axis=1)
    inside = (r < 1) & (r > inner)
    true_normals = GyrantEngine(dev.array(points), dev.array(outward * 4 * np.pi * (1 + inner**2) / n))

    def right(e):
        return np.mean((dev.to_numpy(e.compute(dev.array(queries), epsilon=info["epsilon"])) > 0.5) == inside)

    # Half a point: what the true normals lose to the noise is not the solver's.
    assert right(engine) >= right(true_normals) - 0.005, (right(engine), right(true_normals))


def test_orient_reports_each_stage_in_order(dev):
    import gyrant

    points, outward = sphere(2000, np.random.default_rng(4))
    seen = []
    surface = gyrant.orient(points, progress=lambda stage, done: seen.append((stage, done)))
    assert (np.einsum("ij,ij->i", surface.normals, outward) > 0).all()
    stages = [s for s, _ in seen]
    order = ["neighbours", "coarse fit", "consistency", "final scale"]
    assert sorted(set(stages), key=order.index) == order
    assert stages == sorted(stages, key=order.index)  # each stage once, in order
    for stage in order:
        done = [d for s, d in seen if s == stage]
        assert done[-1] == 1.0 and all(0.0 <= d <= 1.0 for d in done) and done == sorted(done), (stage, done)

    class Stop(Exception):
        pass

    def stop(stage, done):
        if stage == "coarse fit":
            raise Stop

    with pytest.raises(Stop):
        gyrant.orient(points, progress=stop)
