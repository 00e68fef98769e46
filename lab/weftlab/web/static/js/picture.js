// The picture of the lab: routers, LANs, links and the links' labels. drawPicture() builds the
// parts that do not change (positions, names); renderPicture() sets their states and texts and
// places the labels again when their sizes change.

import {linkName, rate, sv, variantChanged} from "./dom.js";
import {placeLabels} from "./labels.js";

const LINE_HEIGHT = 14;
const LABEL_PAD_X = 7, LABEL_PAD_Y = 4;
const WIDTH_STEP = 12;   // label widths are rounded up to this, so that changing digits move nothing
const BOW = 46;          // how far apart two links between the same routers are drawn
const MARGIN = 12;

function curvePoints(a, b, c, steps) {
  const pts = [];
  for (let k = 0; k <= steps; k++) {
    const t = k / steps, u = 1 - t;
    pts.push([u * u * a[0] + 2 * u * t * c[0] + t * t * b[0], u * u * a[1] + 2 * u * t * c[1] + t * t * b[1]]);
  }
  return pts;
}

export function drawPicture(app) {
  const {state} = app;
  const snap = state.snap, pic = state.picture, L = snap.layout;
  const [routerW, routerH] = L.sizes.router, [lanW, lanH] = L.sizes.lan;
  const svg = document.getElementById("topo");
  pic.parts = {links: new Map(), routers: new Map(), lans: new Map(), labels: new Map()};
  pic.bounds = {x: 0, y: 0, w: L.width, h: L.height};
  pic.labelSizes = "";
  if (!pic.view || !pic.moved) pic.view = {...pic.bounds};
  showView(state);
  svg.setAttribute("preserveAspectRatio", "xMidYMid meet");
  svg.replaceChildren();
  const gLinks = sv("g", {class: "links"}), gLans = sv("g", {class: "lans"}), gRouters = sv("g", {class: "routers"});
  // Labels go above everything; where they go is chosen so that they hide nothing.
  const gLabels = sv("g", {class: "labels"});
  svg.append(gLans, gLinks, gRouters, gLabels);

  for (const r of snap.routers) {
    const [rx, ry] = L.routers[r.name];
    for (const i of r.interfaces.filter(i => i.kind === "lan")) {
      const key = `${r.name}/${i.name}`;
      const pos = L.lans[key];
      if (!pos) continue;
      const [x, y] = pos;
      const g = sv("g", {class: "lan", "data-lan": key});
      g.append(sv("line", {x1: rx, y1: ry, x2: x, y2: y, class: "lan-tie"}));
      g.append(sv("rect", {x: x - lanW / 2, y: y - lanH / 2, width: lanW, height: lanH, rx: 4}));
      g.append(sv("text", {x, y: y + 4, class: "lan-label"}, i.prefix));
      g.append(sv("title", {}, `${r.name} ${i.name}: ${i.address} on ${i.prefix}`));
      gLans.append(g);
      pic.parts.lans.set(key, {g, box: {x: x - lanW / 2, y: y - lanH / 2, w: lanW, h: lanH},
                               line: [[rx, ry], [x, y]]});
    }
  }

  // Links: straight, or bowed apart when two routers share several.
  const pairs = new Map();
  const pairKey = l => [l.ends[0].router, l.ends[1].router].sort().join("\u0000");
  for (const l of snap.links) {
    if (!pairs.has(pairKey(l))) pairs.set(pairKey(l), []);
    pairs.get(pairKey(l)).push(l.id);
  }
  for (const l of snap.links) {
    const [a, b] = l.ends.map(e => L.routers[e.router]);
    const group = pairs.get(pairKey(l));
    const k = group.indexOf(l.id) - (group.length - 1) / 2;
    const dx = b[0] - a[0], dy = b[1] - a[1], len = Math.hypot(dx, dy) || 1;
    const nx = -dy / len, ny = dx / len;
    const bow = BOW * k * (l.ends[0].router < l.ends[1].router ? 1 : -1);
    const c = [(a[0] + b[0]) / 2 + nx * bow, (a[1] + b[1]) / 2 + ny * bow];
    const d = bow ? `M ${a[0]} ${a[1]} Q ${c[0]} ${c[1]} ${b[0]} ${b[1]}` : `M ${a[0]} ${a[1]} L ${b[0]} ${b[1]}`;
    const g = sv("g", {class: "link", "data-link": l.id, tabindex: 0});
    g.append(sv("path", {d, class: "hit"}));
    g.append(sv("path", {d, class: "wire"}));
    g.append(sv("title", {}, `${linkName(l)} ${l.prefix}`));
    const pick = ev => { ev.stopPropagation(); app.select({kind: "link", id: l.id}); };
    g.addEventListener("click", pick);
    g.addEventListener("keydown", ev => { if (ev.key === "Enter") app.select({kind: "link", id: l.id}); });
    gLinks.append(g);
    const label = sv("g", {class: "link-label", "data-link": l.id});
    const box = sv("rect", {rx: 5, class: "label-box"});
    const text = sv("text", {});
    label.append(box, text, sv("title", {}, `${linkName(l)} ${l.prefix}: state, impairments, ` +
                                            `packets per second each way (${linkName(l).replace("–", "→")} ⇄ back)`));
    label.addEventListener("click", pick);
    gLabels.append(label);
    pic.parts.links.set(l.id, {g, line: bow ? curvePoints(a, b, c, 16) : [a, b]});
    pic.parts.labels.set(l.id, {g: label, box, text, lines: null, w: 0, h: 0, placed: null});
  }

  for (const r of snap.routers) {
    const [x, y] = L.routers[r.name];
    const g = sv("g", {class: "router", "data-router": r.name, tabindex: 0, transform: `translate(${x} ${y})`});
    g.append(sv("rect", {x: -routerW / 2, y: -routerH / 2, width: routerW, height: routerH, rx: 8}));
    g.append(sv("text", {x: 0, y: -2, class: "name"}, r.name));
    const sub = sv("text", {x: 0, y: 13, class: "sub"}, "");
    g.append(sub);
    // A dot in the corner: this router runs RIP timers or rules of its own.
    g.dataset.variant = !r.variant ? "none" : variantChanged(r) ? "changed" : "default";
    if (variantChanged(r)) {
      g.append(sv("circle", {class: "variant-mark", cx: routerW / 2 - 8, cy: -routerH / 2 + 8, r: 4}));
    }
    g.append(sv("title", {}, r.variant ? `${r.name}: RIP ${r.variant_text}` : r.name));
    g.addEventListener("click", ev => { ev.stopPropagation(); app.select({kind: "router", name: r.name}); });
    g.addEventListener("keydown", ev => { if (ev.key === "Enter") app.select({kind: "router", name: r.name}); });
    gRouters.append(g);
    pic.parts.routers.set(r.name, {g, sub, box: {x: x - routerW / 2, y: y - routerH / 2, w: routerW, h: routerH}});
  }
}

export function showView(state) {
  const v = state.picture.view;
  document.getElementById("topo").setAttribute("viewBox", `${v.x} ${v.y} ${v.w} ${v.h}`);
}

// The wheel zooms about the pointer, a drag moves the picture, a double click shows it all
// again. Bound once, on the page's svg element; reads the picture's state when an event comes.
export function bindZoomAndPan(app) {
  const svg = document.getElementById("topo");
  const pic = app.state.picture;
  const toPicture = ev => new DOMPoint(ev.clientX, ev.clientY).matrixTransform(svg.getScreenCTM().inverse());
  svg.addEventListener("wheel", ev => {
    if (!pic.view) return;
    ev.preventDefault();
    const f = Math.exp(ev.deltaY * 0.0015);
    const w = Math.min(Math.max(pic.view.w * f, pic.bounds.w / 20), pic.bounds.w * 3);
    const k = w / pic.view.w;
    const p = toPicture(ev);
    pic.view = {x: p.x - (p.x - pic.view.x) * k, y: p.y - (p.y - pic.view.y) * k, w, h: pic.view.h * k};
    pic.moved = true;
    showView(app.state);
  }, {passive: false});
  svg.addEventListener("pointerdown", ev => {
    if (ev.button === 0 && pic.view) pic.drag = {p: toPicture(ev), moved: false};
  });
  svg.addEventListener("pointermove", ev => {
    const drag = pic.drag;
    if (!drag || !(ev.buttons & 1)) return;
    const p = toPicture(ev);
    const dx = p.x - drag.p.x, dy = p.y - drag.p.y;
    if (!drag.moved && Math.hypot(dx, dy) < 3) return;
    drag.moved = true;
    pic.moved = true;
    pic.view.x -= dx;
    pic.view.y -= dy;
    showView(app.state);
  });
  // The click that ends a drag selects nothing.
  svg.addEventListener("pointerup", () => {
    if (pic.drag?.moved) pic.quietUntil = performance.now() + 100;
    pic.drag = null;
  });
  svg.addEventListener("click", ev => { if (performance.now() < pic.quietUntil) ev.stopPropagation(); },
                       {capture: true});
  svg.addEventListener("click", ev => { if (ev.target === svg) app.select(null); });
  svg.addEventListener("dblclick", () => {
    if (!pic.bounds) return;
    pic.view = {...pic.bounds};
    pic.moved = false;
    showView(app.state);
  });
}

// The lines of a link's label: its prefix; then whether it is down and its impairments; then its
// packet rates each way.
function labelLines(l) {
  const lines = [l.prefix];
  const status = [];
  if (l.state === "down") status.push("down");
  let rates = null;
  if (l.proxied && l.proxy?.error) {
    status.push("proxy not answering");
  } else if (l.proxied && l.proxy) {
    const ab = l.proxy.a_to_b || {}, ba = l.proxy.b_to_a || {};
    const set = t => t && t !== "none";
    const [a, b] = l.ends.map(e => e.router);
    if (set(ab.text) && ab.text === ba.text) status.push(ab.text);
    else {
      if (set(ab.text)) status.push(`${a}→${b} ${ab.text}`);
      if (set(ba.text)) status.push(`${b}→${a} ${ba.text}`);
    }
    if (ab.rates || ba.rates) rates = `${rate(ab.rates?.out_pps)} ⇄ ${rate(ba.rates?.out_pps)} pkt/s`;
  }
  for (const s of status) lines.push(s);
  if (rates) lines.push(rates);
  return lines;
}

export function renderPicture(app) {
  const {state} = app;
  const snap = state.snap, parts = state.picture.parts, sel = state.selected;
  for (const r of snap.routers) {
    const p = parts.routers.get(r.name);
    if (!p) continue;
    p.g.dataset.state = r.state;
    p.g.classList.toggle("selected", sel?.kind === "router" && sel.name === r.name);
    p.sub.textContent = r.state === "running" ? (r.routes === null ? "running" : `${r.routes} routes`) : "not running";
  }
  for (const r of snap.routers) {
    for (const i of r.interfaces.filter(i => i.kind === "lan")) {
      const p = parts.lans.get(`${r.name}/${i.name}`);
      if (p) p.g.dataset.state = r.state !== "running" ? "unknown" : i.state || "unknown";
    }
  }
  for (const l of snap.links) {
    const p = parts.links.get(l.id), lab = parts.labels.get(l.id);
    if (!p || !lab) continue;
    p.g.dataset.state = l.state;
    p.g.dataset.proxied = l.proxied ? "1" : "";
    p.g.classList.toggle("selected", sel?.kind === "link" && sel.id === l.id);
    lab.g.dataset.state = l.state;
    lab.g.classList.toggle("selected", sel?.kind === "link" && sel.id === l.id);
    const lines = labelLines(l);
    if (JSON.stringify(lines) !== JSON.stringify(lab.lines)) {
      lab.lines = lines;
      lab.text.replaceChildren(...lines.map((t, k) => sv("tspan", {class: k ? "extra" : "prefix"}, t)));
      const widest = Math.max(...[...lab.text.children].map(t => t.getComputedTextLength()));
      lab.w = Math.ceil((widest + 2 * LABEL_PAD_X) / WIDTH_STEP) * WIDTH_STEP;
      lab.h = lines.length * LINE_HEIGHT + 2 * LABEL_PAD_Y;
      if (lab.placed) positionText(lab);
    }
  }
  placeIfResized(state);
  const up = snap.links.filter(l => l.proxied && !l.proxy?.error);
  document.body.dataset.rates = up.every(l => l.proxy.a_to_b?.rates && l.proxy.b_to_a?.rates) ? "1" : "0";
}

// The label's lines, centred in its box.
function positionText(lab) {
  const b = lab.placed;
  [...lab.text.children].forEach((t, k) => {
    t.setAttribute("x", b.x + b.w / 2);
    t.setAttribute("y", b.y + LABEL_PAD_Y + (k + 1) * LINE_HEIGHT - 3.5);
  });
}

function placeIfResized(state) {
  const pic = state.picture, parts = pic.parts;
  const sizes = JSON.stringify([...parts.labels].map(([id, lab]) => [id, lab.w, lab.h]));
  if (sizes === pic.labelSizes) return;
  pic.labelSizes = sizes;
  const obstacles = {
    boxes: [...[...parts.routers.values()].map(p => p.box), ...[...parts.lans.values()].map(p => p.box)],
    lines: [...[...parts.links.values()].map(p => p.line), ...[...parts.lans.values()].map(p => p.line)],
  };
  const items = [...parts.labels].map(([id, lab]) => ({id, w: lab.w, h: lab.h, line: parts.links.get(id).line}));
  const placed = placeLabels(items, obstacles);
  const L = state.snap.layout;
  let x0 = 0, y0 = 0, x1 = L.width, y1 = L.height;
  for (const [id, b] of placed) {
    const lab = parts.labels.get(id);
    lab.placed = b;
    lab.box.setAttribute("x", b.x);
    lab.box.setAttribute("y", b.y);
    lab.box.setAttribute("width", b.w);
    lab.box.setAttribute("height", b.h);
    positionText(lab);
    x0 = Math.min(x0, b.x - MARGIN);
    y0 = Math.min(y0, b.y - MARGIN);
    x1 = Math.max(x1, b.x + b.w + MARGIN);
    y1 = Math.max(y1, b.y + b.h + MARGIN);
  }
  pic.bounds = {x: x0, y: y0, w: x1 - x0, h: y1 - y0};
  if (!pic.moved) {
    pic.view = {...pic.bounds};
    showView(state);
  }
}
