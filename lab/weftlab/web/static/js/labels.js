// Where each link's label goes: beside its own line, as near the middle as it can be, where it
// covers no other label, no router or LAN and no line. Pure geometry: boxes {x, y, w, h} (top
// left, width, height) and lines as lists of points, in the picture's units.

const GAP = 3;                      // free space kept around a label
const ALONG = [0.5, 0.42, 0.58, 0.34, 0.66, 0.26, 0.74, 0.18, 0.82];
const AWAY = [0, 8, 18, 32, 50, 72];

export function boxesMeet(a, b, pad = 0) {
  return a.x - pad < b.x + b.w && b.x - pad < a.x + a.w && a.y - pad < b.y + b.h && b.y - pad < a.y + a.h;
}

// Whether the segment (x1, y1)-(x2, y2) passes through box r (Liang–Barsky clipping).
export function segmentMeetsBox(x1, y1, x2, y2, r) {
  let t0 = 0, t1 = 1;
  const dx = x2 - x1, dy = y2 - y1;
  for (const [p, q] of [[-dx, x1 - r.x], [dx, r.x + r.w - x1], [-dy, y1 - r.y], [dy, r.y + r.h - y1]]) {
    if (p === 0) {
      if (q < 0) return false;
      continue;
    }
    const t = q / p;
    if (p < 0) {
      if (t > t1) return false;
      if (t > t0) t0 = t;
    } else {
      if (t < t0) return false;
      if (t < t1) t1 = t;
    }
  }
  return t0 <= t1;
}

export function lineMeetsBox(points, r) {
  for (let k = 1; k < points.length; k++) {
    const [x1, y1] = points[k - 1], [x2, y2] = points[k];
    if (segmentMeetsBox(x1, y1, x2, y2, r)) return true;
  }
  return false;
}

// The point at fraction t of a line's length, and the unit direction of the line there.
function along(points, t) {
  const lengths = [];
  let total = 0;
  for (let k = 1; k < points.length; k++) {
    const l = Math.hypot(points[k][0] - points[k - 1][0], points[k][1] - points[k - 1][1]);
    lengths.push(l);
    total += l;
  }
  let want = t * total;
  for (let k = 1; k < points.length; k++) {
    const l = lengths[k - 1];
    if (want <= l || k === points.length - 1) {
      const [x1, y1] = points[k - 1], [x2, y2] = points[k];
      const f = l ? Math.min(1, want / l) : 0;
      return {x: x1 + (x2 - x1) * f, y: y1 + (y2 - y1) * f, dx: l ? (x2 - x1) / l : 1, dy: l ? (y2 - y1) / l : 0};
    }
    want -= l;
  }
  return {x: points[0][0], y: points[0][1], dx: 1, dy: 0};
}

function lineLength(points) {
  let total = 0;
  for (let k = 1; k < points.length; k++) total += Math.hypot(points[k][0] - points[k - 1][0], points[k][1] - points[k - 1][1]);
  return total;
}

// items: [{id, w, h, line: [[x, y], ...]}]; obstacles: {boxes: [box], lines: [[[x, y], ...]]}.
// Gives id -> box. Labels of short links are placed first: they have the least room.
export function placeLabels(items, obstacles) {
  const placed = new Map();
  const order = [...items].sort((a, b) => lineLength(a.line) - lineLength(b.line) || String(a.id).localeCompare(String(b.id)));
  for (const item of order) {
    let best = null;
    for (const away of AWAY) {
      for (const t of ALONG) {
        const p = along(item.line, t);
        const nx = -p.dy, ny = p.dx;
        // How far the box reaches towards the line's normal from its centre.
        const reach = Math.abs(nx) * item.w / 2 + Math.abs(ny) * item.h / 2;
        for (const side of [1, -1]) {
          const d = side * (reach + GAP + 1 + away);
          const box = {x: p.x + nx * d - item.w / 2, y: p.y + ny * d - item.h / 2, w: item.w, h: item.h};
          const cost = collisions(box, obstacles, placed);
          if (!best || cost < best.cost) best = {box, cost};
          if (cost === 0) break;
        }
        if (best.cost === 0) break;
      }
      if (best.cost === 0) break;
    }
    placed.set(item.id, best.box);
  }
  return placed;
}

function collisions(box, obstacles, placed) {
  const padded = {x: box.x - GAP, y: box.y - GAP, w: box.w + 2 * GAP, h: box.h + 2 * GAP};
  let n = 0;
  for (const other of placed.values()) if (boxesMeet(padded, other)) n += 3;
  for (const b of obstacles.boxes) if (boxesMeet(padded, b)) n += 2;
  for (const line of obstacles.lines) if (lineMeetsBox(line, padded)) n += 1;
  return n;
}
