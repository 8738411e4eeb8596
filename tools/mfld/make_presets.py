#!/usr/bin/python3
"""Computes the normal modes of six room shapes and writes them as Zodudazi presets.

Each room is a plane domain with rigid (sound-hard, Neumann) walls. The tool meshes it
with a "union jack" triangle mesh (a square grid of spacing h, every cell cut along both
diagonals), assembles the P1 finite-element stiffness K and mass M, and solves
K u = lambda M u for the lowest modes with a shift-invert sparse eigensolver. The
constant mode (lambda = 0) is dropped, so mode 0 is the lowest non-constant one.

Written per preset:
  EIGN  sqrt(lambda_k), proportional to mode k's frequency
  BPRJ  the M-normalised mode shape at the source point
  CPRL  the mode shape at the left listener point
  CPRR  the mode shape at the right listener point

Domain kinds (DOMN word 0):
  0  rectangle            1.3 x 1
  1  stadium              Bunimovich: a 2 x 2 square with half-discs of radius 1 on two ends
  2  Sinai billiard       unit square with a disc of radius 0.25 taken out, a little off
                          centre so that no mode pair is degenerate by symmetry
  3  Penrose room         Penrose's unilluminable room: two half-ellipses (semi-axes 2, 1)
                          joined by a passage between their foci, with a mushroom-shaped
                          chamber (stem and half-disc cap) on each side
  4  isospectral drum A   Gordon, Webb and Wolpert's pair, each made of seven
  5  isospectral drum B   half-unit squares; the mesh is the same on every half-square
                          (the union-jack grid is symmetric under every map of one
                          half-square onto another), so the transplantation argument
                          holds for the discrete problem and both drums share their
                          discrete spectrum to solver precision
  6  other                any other shape (none shipped)

DOMN words 1..3 (opaque to the plug-in): grid cells per unit length, number of mesh
nodes, and 1 (this tool's format of EIGN: the square root of the eigenvalue).

Usage:  /usr/bin/python3 tools/mfld/make_presets.py [output folder]
        (default core/manifold/presets; needs numpy and scipy)
"""

import math
import os
import struct
import sys

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla


# ---------------------------------------------------------------------------------
# Shapes: an inside test on arrays of points, a bounding box, and the three points.

def polygon_inside(poly):
    poly = np.asarray(poly, dtype=float)

    def inside(x, y):
        res = np.zeros(x.shape, dtype=bool)
        n = len(poly)
        for i in range(n):
            x1, y1 = poly[i]
            x2, y2 = poly[(i + 1) % n]
            crosses = (y1 > y) != (y2 > y)
            with np.errstate(divide="ignore", invalid="ignore"):
                xc = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
            res ^= crosses & (x < xc)
        return res

    return inside


def rectangle(lx, ly):
    return polygon_inside([(0, 0), (lx, 0), (lx, ly), (0, ly)])


def stadium(a, r):
    def inside(x, y):
        box = (np.abs(x) <= a) & (np.abs(y) <= r)
        caps = ((x - a) ** 2 + y ** 2 <= r * r) | ((x + a) ** 2 + y ** 2 <= r * r)
        return box | caps
    return inside


def sinai(cx, cy, radius):
    def inside(x, y):
        square = (x >= 0) & (x <= 1) & (y >= 0) & (y <= 1)
        return square & ((x - cx) ** 2 + (y - cy) ** 2 >= radius * radius)
    return inside


def penrose(a, b, d, stem, cap):
    c = math.sqrt(a * a - b * b)  # the foci of both half-ellipses sit at x = +-c

    def inside(x, y):
        top = (y >= d) & ((x / a) ** 2 + ((y - d) / b) ** 2 <= 1)
        bottom = (y <= -d) & ((x / a) ** 2 + ((y + d) / b) ** 2 <= 1)
        passage = (np.abs(x) <= c) & (np.abs(y) <= d)
        stems = (np.abs(x) >= c) & (np.abs(x) <= a) & (np.abs(y) <= stem)
        caps = (np.abs(x) >= a) & ((np.abs(x) - a) ** 2 + y ** 2 <= cap * cap)
        return top | bottom | passage | stems | caps
    return inside


# The drums as the turtle paths of the 1992 construction, vertices on integer points.
DRUM_A = [(0, 0), (1, 1), (1, 2), (-1, 2), (-1, 3), (-2, 2), (-1, 1), (0, 1)]
DRUM_B = [(0, 0), (1, 0), (1, 1), (-1, 3), (-1, 2), (-2, 2), (-1, 1), (0, 1)]


PRESETS = [
    # file, display name, kind, modes, inside, bbox (x0, y0, x1, y1), cells per unit,
    # source, left listener, right listener
    dict(file="rectangle_64.mfld", name="Rectangle", kind=0, modes=64,
         inside=rectangle(1.3, 1.0), bbox=(0, 0, 1.3, 1.0), cells=60,
         src=(0.17, 0.23), left=(0.91, 0.71), right=(1.07, 0.58)),
    dict(file="stadium_64.mfld", name="Stadium Hall", kind=1, modes=64,
         inside=stadium(1.0, 1.0), bbox=(-2, -1, 2, 1), cells=40,
         src=(-1.43, 0.27), left=(0.61, 0.52), right=(1.21, -0.33)),
    dict(file="sinai_64.mfld", name="Sinai Revez", kind=2, modes=64,
         inside=sinai(0.53, 0.46, 0.25), bbox=(0, 0, 1, 1), cells=80,
         src=(0.11, 0.13), left=(0.83, 0.79), right=(0.88, 0.21)),
    dict(file="penrose_96.mfld", name="Penrose Crystal", kind=3, modes=96,
         inside=penrose(2.0, 1.0, 0.5, 0.15, 0.45), bbox=(-2.5, -1.5, 2.5, 1.5), cells=40,
         src=(-0.37, 1.21), left=(-2.21, 0.05), right=(2.19, -0.07)),
    dict(file="isospectral_a_64.mfld", name="Twin Shapes A", kind=4, modes=64,
         inside=polygon_inside(DRUM_A), bbox=(-2, 0, 1, 3), cells=40,
         src=(0.61, 1.37), left=(-1.13, 2.41), right=(-0.52, 1.63)),
    dict(file="isospectral_b_64.mfld", name="Twin Shapes B", kind=5, modes=64,
         inside=polygon_inside(DRUM_B), bbox=(-2, 0, 1, 3), cells=40,
         src=(0.61, 0.37), left=(-1.27, 1.81), right=(-0.52, 1.63)),
]


# ---------------------------------------------------------------------------------
# Mesh and finite elements

def union_jack_mesh(inside, bbox, cells):
    """Nodes and triangles of the union-jack grid whose centroids lie inside."""
    x0, y0, x1, y1 = bbox
    h = 1.0 / cells
    nx = int(round((x1 - x0) * cells))
    ny = int(round((y1 - y0) * cells))
    # Corner nodes (i, j) get index j*(nx+1)+i; the centre of cell (i, j) comes after.
    n_corner = (nx + 1) * (ny + 1)
    ii, jj = np.meshgrid(np.arange(nx), np.arange(ny), indexing="xy")
    ii = ii.ravel()
    jj = jj.ravel()
    c00 = jj * (nx + 1) + ii
    c10 = c00 + 1
    c01 = c00 + (nx + 1)
    c11 = c01 + 1
    cen = n_corner + jj * nx + ii
    tris = np.concatenate([
        np.stack([c00, c10, cen], 1),
        np.stack([c10, c11, cen], 1),
        np.stack([c11, c01, cen], 1),
        np.stack([c01, c00, cen], 1),
    ])
    cx, cy = np.meshgrid(x0 + h * np.arange(nx + 1), y0 + h * np.arange(ny + 1), indexing="xy")
    ex, ey = np.meshgrid(x0 + h * (np.arange(nx) + 0.5), y0 + h * (np.arange(ny) + 0.5),
                         indexing="xy")
    px = np.concatenate([cx.ravel(), ex.ravel()])
    py = np.concatenate([cy.ravel(), ey.ravel()])
    gx = px[tris].mean(1)
    gy = py[tris].mean(1)
    tris = tris[inside(gx, gy)]
    used, inverse = np.unique(tris, return_inverse=True)
    return np.stack([px[used], py[used]], 1), inverse.reshape(tris.shape)


def assemble(nodes, tris):
    p = nodes[tris]  # (t, 3, 2)
    d1 = p[:, 1] - p[:, 0]
    d2 = p[:, 2] - p[:, 0]
    area = 0.5 * np.abs(d1[:, 0] * d2[:, 1] - d1[:, 1] * d2[:, 0])
    # Gradients of the three barycentric functions.
    e = np.stack([p[:, 2] - p[:, 1], p[:, 0] - p[:, 2], p[:, 1] - p[:, 0]], 1)  # (t, 3, 2)
    ke = np.einsum("tik,tjk->tij", e, e) / (4.0 * area)[:, None, None]
    me = (np.ones((3, 3)) + np.eye(3))[None] * (area / 12.0)[:, None, None]
    rows = np.repeat(tris, 3, axis=1).ravel()
    cols = np.tile(tris, (1, 3)).ravel()
    n = len(nodes)
    k = sp.csc_matrix((ke.ravel(), (rows, cols)), shape=(n, n))
    m = sp.csc_matrix((me.ravel(), (rows, cols)), shape=(n, n))
    return k, m


def lowest_modes(k, m, count):
    """The lowest `count` non-constant Neumann modes, M-orthonormal."""
    # A fixed start vector makes the run repeatable.
    v0 = np.random.default_rng(1).standard_normal(k.shape[0])
    vals, vecs = spla.eigsh(k, k=count + 1, M=m, sigma=-1.0, which="LM", tol=1e-12, v0=v0)
    order = np.argsort(vals)
    vals, vecs = vals[order], vecs[:, order]
    if abs(vals[0]) > 1e-8 * vals[1]:
        raise RuntimeError("the lowest mode is not the constant one: %g" % vals[0])
    return vals[1:], vecs[:, 1:]


def value_at(nodes, vecs, point):
    """Mode shapes at the mesh node nearest to `point`."""
    d = (nodes[:, 0] - point[0]) ** 2 + (nodes[:, 1] - point[1]) ** 2
    i = int(np.argmin(d))
    if d[i] > 1e-3:
        raise RuntimeError("point %s lies outside the domain" % (point,))
    return vecs[i]


# ---------------------------------------------------------------------------------
# The file

def chunk(tag, payload):
    return tag.encode("ascii") + struct.pack("<I", len(payload)) + payload


def mfld_bytes(kind, name, words, eigen, b, l, r):
    n = len(eigen)
    encoded = name.encode("ascii")
    assert len(encoded) <= 32
    domn = struct.pack("<II3I", kind, n, *words) + encoded.ljust(32, b"\0")
    floats = lambda v: struct.pack("<%df" % n, *[float(x) for x in v])
    chunks = [chunk("DOMN", domn), chunk("EIGN", floats(eigen)), chunk("BPRJ", floats(b)),
              chunk("CPRL", floats(l)), chunk("CPRR", floats(r))]
    return b"MFLD" + bytes([1, 0, 0, 0]) + struct.pack("<II", len(chunks), 0) + b"".join(chunks)


def check_rectangle(vals, lx, ly):
    """The mesh's rectangle modes against pi^2 (m^2/lx^2 + n^2/ly^2)."""
    exact = sorted(math.pi ** 2 * ((i / lx) ** 2 + (j / ly) ** 2)
                   for i in range(40) for j in range(40))[1:len(vals) + 1]
    err = max(abs(math.sqrt(v) / math.sqrt(x) - 1) for v, x in zip(vals, exact))
    print("  rectangle: largest frequency error against the closed form %.3f %%" % (100 * err))
    if err > 0.01:
        raise RuntimeError("rectangle modes are off the closed form by %.2f %%" % (100 * err))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("core", "manifold", "presets")
    os.makedirs(out, exist_ok=True)
    spectra = {}
    for p in PRESETS:
        nodes, tris = union_jack_mesh(p["inside"], p["bbox"], p["cells"])
        k, m = assemble(nodes, tris)
        vals, vecs = lowest_modes(k, m, p["modes"])
        gaps = np.diff(vals) / vals[1:]
        print("%s: %d nodes, %d triangles, f_last/f_0 = %.2f, smallest gap %.2e" %
              (p["file"], len(nodes), len(tris), math.sqrt(vals[-1] / vals[0]), gaps.min()))
        if p["kind"] == 0:
            check_rectangle(vals, 1.3, 1.0)
        spectra[p["kind"]] = vals
        words = (p["cells"], len(nodes), 1)
        b = value_at(nodes, vecs, p["src"])
        # A mode's sign is arbitrary; fix it by the source, which leaves every product
        # of input and output gain, and so the sound, as it is.
        sign = np.where(b < 0, -1.0, 1.0)
        data = mfld_bytes(p["kind"], p["name"], words, np.sqrt(vals), b * sign,
                          value_at(nodes, vecs, p["left"]) * sign,
                          value_at(nodes, vecs, p["right"]) * sign)
        with open(os.path.join(out, p["file"]), "wb") as f:
            f.write(data)
    twin = np.max(np.abs(spectra[4] - spectra[5]) / spectra[4])
    print("twin drums: largest relative eigenvalue difference %.2e" % twin)
    if twin > 1e-8:
        raise RuntimeError("the twin drums do not share their spectrum")


if __name__ == "__main__":
    main()
