// The live view of a running lab: draws the snapshot that /api/lab and /api/events give, and sends
// the actions the buttons ask for to the JSON API. Every text from the lab goes into the page as
// text (textContent), never as markup.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const HINT = "Select a router or a link in the picture. The wheel zooms, a drag moves, a double click shows it all.";
const ROUTER_W = 84, ROUTER_H = 40, LAN_W = 104, LAN_H = 22;

let snap = null;          // the last snapshot
let selected = null;      // {kind: "router", name} or {kind: "link", id}
let routesShown = null;   // {router, table, node}: the route table on screen
let routesLoading = null; // "ROUTER/TABLE" being asked for
let detailsShown = null;  // what the side panel was last built from
let formShown = null;     // {id, node}: the impairment form of the selected link, kept while it stays selected
let pending = false;      // an action is on its way
let ticker = null;

// ---- helpers -----------------------------------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v !== null && v !== undefined && v !== false) e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function sv(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== null && v !== undefined) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function clock(epoch) {
  return new Date(epoch * 1000).toLocaleTimeString([], {hour12: false});
}

function seconds(s) {
  return s === null || s === undefined ? "" : (s < 10 ? s.toFixed(2) : s.toFixed(1)) + " s";
}

function rate(pps) {
  return pps === null || pps === undefined ? "–" : (pps >= 100 ? pps.toFixed(0) : pps.toFixed(1));
}

function bits(bps) {
  if (bps === null || bps === undefined) return "–";
  if (bps >= 1e6) return (bps / 1e6).toFixed(2) + " Mbit/s";
  if (bps >= 1e3) return (bps / 1e3).toFixed(1) + " kbit/s";
  return bps + " bit/s";
}

function routerOf(name) { return snap.routers.find(r => r.name === name); }
function linkOf(id) { return snap.links.find(l => l.id === id); }
function linkName(l) { return `${l.ends[0].router}–${l.ends[1].router}`; }

// ---- talking to the server ---------------------------------------------------------------------

// Sends one action; true when it was done.
async function post(url, body) {
  let done = false;
  pending = true;
  render();
  try {
    const res = await fetch(url, {method: "POST", headers: {"Content-Type": "application/json"},
                                  body: JSON.stringify(body)});
    let reply = {};
    try { reply = await res.json(); } catch (e) { reply = {error: res.statusText}; }
    if (!res.ok || !reply.ok) showBanner(reply.error || `${res.status} ${res.statusText}`, "error");
    else {
      hideBanner();
      done = true;
    }
  } catch (e) {
    showBanner(`the view's server did not answer: ${e.message}`, "error");
  } finally {
    pending = false;
    await refresh();
  }
  return done;
}

async function refresh() {
  try {
    const res = await fetch("/api/lab", {cache: "no-store"});
    if (res.ok) take(await res.json());
  } catch (e) {
    showBanner("the view's server does not answer (was weftlab web ended?)", "error");
  }
}

function listen() {
  if (!window.EventSource) {
    setInterval(refresh, 1000);
    return;
  }
  const es = new EventSource("/api/events");
  es.addEventListener("lab", ev => take(JSON.parse(ev.data)));
  es.onerror = () => {
    // The browser reconnects by itself; say so while it does.
    if (es.readyState !== EventSource.OPEN) showBanner("connection to the view's server lost; retrying…", "error");
  };
  es.onopen = () => hideBanner(true);
}

function showBanner(text, kind) {
  const b = document.getElementById("banner");
  b.textContent = text;
  b.className = "banner " + (kind || "");
  b.hidden = false;
  b.dataset.connection = text.startsWith("connection") ? "1" : "";
}

function hideBanner(onlyConnection) {
  const b = document.getElementById("banner");
  if (onlyConnection && !b.dataset.connection) return;
  b.hidden = true;
}

function take(s) {
  if (snap && s.version < snap.version && s.lab === snap.lab) return;
  const first = !snap;
  snap = s;
  if (first) drawStatic();
  render();
}

// ---- the picture -------------------------------------------------------------------------------

// Parts of the picture that do not change: positions, names. Drawn once; render() sets states.
const parts = {links: new Map(), routers: new Map(), lans: new Map()};

function drawStatic() {
  const svg = document.getElementById("topo");
  const L = snap.layout;
  view = {x: 0, y: 0, w: L.width, h: L.height};
  showView();
  svg.setAttribute("preserveAspectRatio", "xMidYMid meet");
  zoomAndPan(svg);
  svg.replaceChildren();
  const gLinks = sv("g", {class: "links"}), gLans = sv("g", {class: "lans"}), gRouters = sv("g", {class: "routers"});
  // A link's state, impairments and rates go in a pill above everything, so that no router hides it.
  const gPills = sv("g", {class: "pills"});
  svg.append(gLans, gLinks, gRouters, gPills);
  svg.addEventListener("click", ev => { if (ev.target === svg) select(null); });

  // LANs, each tied to its router.
  for (const r of snap.routers) {
    const [rx, ry] = L.routers[r.name];
    for (const i of r.interfaces.filter(i => i.kind === "lan")) {
      const pos = L.lans[`${r.name}/${i.name}`];
      if (!pos) continue;
      const [x, y] = pos;
      const g = sv("g", {class: "lan", "data-lan": `${r.name}/${i.name}`});
      g.append(sv("line", {x1: rx, y1: ry, x2: x, y2: y, class: "lan-tie"}));
      g.append(sv("rect", {x: x - LAN_W / 2, y: y - LAN_H / 2, width: LAN_W, height: LAN_H, rx: 4}));
      g.append(sv("text", {x, y: y + 4, class: "lan-label"}, i.prefix));
      g.append(sv("title", {}, `${r.name} ${i.name}: ${i.address} on ${i.prefix}`));
      gLans.append(g);
      parts.lans.set(`${r.name}/${i.name}`, g);
    }
  }

  // Links: straight, or bowed apart when two routers share several.
  const pairs = new Map();
  for (const l of snap.links) {
    const key = [l.ends[0].router, l.ends[1].router].sort().join("\u0000");
    if (!pairs.has(key)) pairs.set(key, []);
    pairs.get(key).push(l.id);
  }
  for (const l of snap.links) {
    const [a, b] = l.ends.map(e => L.routers[e.router]);
    const key = [l.ends[0].router, l.ends[1].router].sort().join("\u0000");
    const group = pairs.get(key);
    const k = group.indexOf(l.id) - (group.length - 1) / 2;
    const dx = b[0] - a[0], dy = b[1] - a[1], len = Math.hypot(dx, dy) || 1;
    const nx = -dy / len, ny = dx / len;
    const bow = 46 * k * (l.ends[0].router < l.ends[1].router ? 1 : -1);
    const cx = (a[0] + b[0]) / 2 + nx * bow, cy = (a[1] + b[1]) / 2 + ny * bow;
    const d = `M ${a[0]} ${a[1]} Q ${cx} ${cy} ${b[0]} ${b[1]}`;
    // The middle of the curve, where the labels go.
    const mx = (a[0] + 2 * cx + b[0]) / 4, my = (a[1] + 2 * cy + b[1]) / 4;
    const g = sv("g", {class: "link", "data-link": l.id, tabindex: 0});
    g.append(sv("path", {d, class: "hit"}));
    g.append(sv("path", {d, class: "wire"}));
    // Labels read left to right whatever the direction of the link.
    let angle = Math.atan2(dy, dx) * 180 / Math.PI;
    if (angle > 90) angle -= 180;
    if (angle < -90) angle += 180;
    const label = sv("g", {class: "link-label", transform: `translate(${mx} ${my}) rotate(${angle.toFixed(1)})`});
    label.append(sv("text", {x: 0, y: -6, class: "prefix"}, l.prefix));
    g.append(label);
    const pill = sv("g", {class: "pill", "data-link": l.id, transform: `translate(${mx} ${my + 14})`,
                          display: "none"});
    const pillBox = sv("rect", {rx: 8, height: 17, y: -12});
    const extra = sv("text", {x: 0, y: 0}, "");
    pill.append(pillBox, extra);
    gPills.append(pill);
    g.append(sv("title", {}, `${linkName(l)} ${l.prefix}`));
    g.addEventListener("click", ev => { ev.stopPropagation(); select({kind: "link", id: l.id}); });
    g.addEventListener("keydown", ev => { if (ev.key === "Enter") select({kind: "link", id: l.id}); });
    gLinks.append(g);
    parts.links.set(l.id, {g, pill, pillBox, extra});
  }

  // Routers.
  for (const r of snap.routers) {
    const [x, y] = L.routers[r.name];
    const g = sv("g", {class: "router", "data-router": r.name, tabindex: 0,
                       transform: `translate(${x} ${y})`});
    g.append(sv("rect", {x: -ROUTER_W / 2, y: -ROUTER_H / 2, width: ROUTER_W, height: ROUTER_H, rx: 8}));
    g.append(sv("text", {x: 0, y: -2, class: "name"}, r.name));
    const sub = sv("text", {x: 0, y: 13, class: "sub"}, "");
    g.append(sub);
    g.append(sv("title", {}, r.name));
    g.addEventListener("click", ev => { ev.stopPropagation(); select({kind: "router", name: r.name}); });
    g.addEventListener("keydown", ev => { if (ev.key === "Enter") select({kind: "router", name: r.name}); });
    gRouters.append(g);
    parts.routers.set(r.name, {g, sub});
  }
}

// The part of the picture on screen: the wheel zooms about the pointer, a drag moves it, a double
// click shows it all again.
let view = null;

function showView() {
  document.getElementById("topo").setAttribute("viewBox", `${view.x} ${view.y} ${view.w} ${view.h}`);
}

function zoomAndPan(svg) {
  const toPicture = ev => {
    const m = svg.getScreenCTM().inverse();
    return new DOMPoint(ev.clientX, ev.clientY).matrixTransform(m);
  };
  svg.addEventListener("wheel", ev => {
    ev.preventDefault();
    const f = Math.exp(ev.deltaY * 0.0015);
    const w = Math.min(Math.max(view.w * f, snap.layout.width / 20), snap.layout.width * 3);
    const k = w / view.w;
    const p = toPicture(ev);
    view = {x: p.x - (p.x - view.x) * k, y: p.y - (p.y - view.y) * k, w, h: view.h * k};
    showView();
  }, {passive: false});
  let drag = null;
  svg.addEventListener("pointerdown", ev => {
    if (ev.button === 0) drag = {p: toPicture(ev), moved: false};
  });
  svg.addEventListener("pointermove", ev => {
    if (!drag || !(ev.buttons & 1)) return;
    const p = toPicture(ev);
    const dx = p.x - drag.p.x, dy = p.y - drag.p.y;
    if (!drag.moved && Math.hypot(dx, dy) < 3) return;
    drag.moved = true;
    view.x -= dx;
    view.y -= dy;
    showView();
  });
  // The click that ends a drag selects nothing.
  let quietUntil = 0;
  svg.addEventListener("pointerup", () => {
    if (drag?.moved) quietUntil = performance.now() + 100;
    drag = null;
  });
  svg.addEventListener("click", ev => { if (performance.now() < quietUntil) ev.stopPropagation(); },
                       {capture: true});
  svg.addEventListener("dblclick", () => {
    view = {x: 0, y: 0, w: snap.layout.width, h: snap.layout.height};
    showView();
  });
}

function render() {
  if (!snap) return;
  document.getElementById("lab-name").textContent = snap.lab;
  document.title = `weftlab ${snap.lab}`;
  const running = snap.routers.filter(r => r.state === "running").length;
  const up = snap.links.filter(l => l.state === "up").length;
  chip("chip-routers", `${running} of ${snap.routers.length} routers running`, running === snap.routers.length);
  chip("chip-links", `${up} of ${snap.links.length} links up`, up === snap.links.length);
  const t = snap.tables;
  const gaps = [t.missing && `${t.missing} routes missing`, t.stale && `${t.stale} stale`].filter(Boolean);
  chip("chip-tables", !snap.up ? "lab not up" : t.converged ? "tables converged" : `tables: ${gaps.join(", ")}`,
       snap.up && t.converged);
  document.getElementById("updated").textContent = snap.polled_at ? `polled ${clock(snap.polled_at)}` : "";
  if (!snap.up && snap.error) showBanner(snap.error, "error");

  for (const r of snap.routers) {
    const p = parts.routers.get(r.name);
    if (!p) continue;
    p.g.dataset.state = r.state;
    p.g.classList.toggle("selected", selected?.kind === "router" && selected.name === r.name);
    p.sub.textContent = r.state === "running" ? (r.routes === null ? "running" : `${r.routes} routes`)
                                              : "not running";
  }
  for (const r of snap.routers) {
    for (const i of r.interfaces.filter(i => i.kind === "lan")) {
      const g = parts.lans.get(`${r.name}/${i.name}`);
      if (g) g.dataset.state = r.state !== "running" ? "unknown" : i.state || "unknown";
    }
  }
  for (const l of snap.links) {
    const p = parts.links.get(l.id);
    if (!p) continue;
    p.g.dataset.state = l.state;
    p.g.dataset.proxied = l.proxied ? "1" : "";
    p.g.classList.toggle("selected", selected?.kind === "link" && selected.id === l.id);
    const bits = [];
    if (l.state === "down") bits.push("down");
    if (l.proxied && l.proxy?.error) {
      bits.push("proxy not answering");
    } else if (l.proxied && l.proxy) {
      const ab = l.proxy.a_to_b || {}, ba = l.proxy.b_to_a || {};
      const set = t => t && t !== "none";
      const [a, b] = l.ends.map(e => e.router);
      if (set(ab.text) && ab.text === ba.text) bits.push(ab.text);
      else {
        if (set(ab.text)) bits.push(`${a}→${b} ${ab.text}`);
        if (set(ba.text)) bits.push(`${b}→${a} ${ba.text}`);
      }
      if (ab.rates || ba.rates) bits.push(`${rate(ab.rates?.out_pps)} ⇄ ${rate(ba.rates?.out_pps)} pkt/s`);
    }
    const text = bits.join(" · ");
    if (p.extra.textContent !== text) {
      p.extra.textContent = text;
      p.pill.setAttribute("display", text ? "inline" : "none");
      if (text) {
        const w = p.extra.getComputedTextLength() + 14;
        p.pillBox.setAttribute("x", -w / 2);
        p.pillBox.setAttribute("width", w);
      }
    }
    p.pill.dataset.state = l.state;
  }
  renderSettle();
  renderHistory();
  renderEvents();
  renderDetails();
}

function chip(id, text, good) {
  const c = document.getElementById(id);
  c.textContent = text;
  c.className = "chip " + (good ? "good" : "bad");
}

// ---- convergence, events -----------------------------------------------------------------------

function renderSettle() {
  const box = document.getElementById("settle-now");
  const c = snap.convergence;
  box.replaceChildren();
  clearInterval(ticker);
  if (!c) return;
  box.dataset.state = c.state;
  box.append(el("span", {class: "what", text: c.what}));
  const val = el("span", {class: "val", id: "settle-value"});
  box.append(val);
  if (c.state === "settling") {
    const tick = () => {
      val.textContent = `settling… ${(Date.now() / 1000 - c.started_at).toFixed(1)} s`;
    };
    tick();
    ticker = setInterval(tick, 100);
  } else if (c.state === "settled") {
    val.textContent = `settled in ${seconds(c.seconds)}`;
  } else {
    val.textContent = `${c.state} after ${seconds(c.seconds)}`;
  }
}

function renderHistory() {
  const body = document.querySelector("#history tbody");
  body.replaceChildren();
  for (const h of snap.history) {
    body.append(el("tr", {"data-state": h.state},
      el("td", {text: h.what}),
      el("td", {text: h.state === "settled" ? seconds(h.seconds) : h.state}),
      el("td", {class: "num", text: String(h.changes)})));
  }
  if (!snap.history.length) body.append(el("tr", {}, el("td", {colspan: 3, class: "hint", text: "no change yet"})));
}

function renderEvents() {
  const ul = document.getElementById("events");
  ul.replaceChildren(...snap.events.slice(0, 30).map(e =>
    el("li", {class: e.level}, el("time", {text: clock(e.time)}), " ", e.text)));
}

// ---- the side panel ----------------------------------------------------------------------------

function select(what) {
  selected = what;
  routesShown = null;
  formShown = null;
  render();
}

function renderDetails() {
  const box = document.getElementById("details");
  // Keep a form the user is typing in.
  if (box.contains(document.activeElement) && document.activeElement.matches("input, select")) {
    updateLiveParts();
    return;
  }
  // Rebuilt only when what it shows changes, so that a button is never replaced under a click.
  const key = detailsKey();
  if (key === detailsShown) {
    updateLiveParts();
    return;
  }
  detailsShown = key;
  box.replaceChildren();
  if (selected?.kind === "router" && routerOf(selected.name)) routerDetails(box, routerOf(selected.name));
  else if (selected?.kind === "link" && linkOf(selected.id) !== undefined) linkDetails(box, linkOf(selected.id));
  else box.append(el("p", {class: "hint", text: HINT}));
}

function detailsKey() {
  let data = null;
  if (selected?.kind === "router") data = routerOf(selected.name);
  if (selected?.kind === "link") {
    const l = linkOf(selected.id);
    data = l && {...l, proxy: l.proxy && {error: l.proxy.error, a: l.proxy.a_to_b?.text, b: l.proxy.b_to_a?.text}};
  }
  return JSON.stringify([selected, data, pending, snap.busy]);
}

function updateLiveParts() {
  // While a form has the focus only the counters change under it.
  if (selected?.kind !== "link") return;
  const l = linkOf(selected.id);
  const old = document.getElementById("proxy-counters");
  if (l && old && l.proxy) old.replaceWith(counterTable(l));
}

function badge(state) {
  return el("span", {class: `badge ${state}`, text: state});
}

function routerDetails(box, r) {
  box.append(el("h2", {}, `router ${r.name} `, badge(r.state)));
  const facts = [["routing", r.routing], ["pid", r.pid ?? "–"]];
  if (r.state !== "running" && r.exit) facts.push(["ended", r.exit.signal ? `signal ${r.exit.signal}` : `status ${r.exit.status}`]);
  box.append(el("dl", {class: "facts"}, ...facts.flatMap(([k, v]) => [el("dt", {text: k}), el("dd", {text: String(v)})])));
  const actions = el("div", {class: "actions"});
  if (r.state === "running") {
    actions.append(el("button", {id: "btn-kill", class: "danger", disabled: pending || !!snap.busy,
      onclick: () => post(`/api/router/${encodeURIComponent(r.name)}/kill`, {}), text: "Kill (SIGKILL)"}));
  } else {
    actions.append(el("button", {id: "btn-start", disabled: pending || !!snap.busy,
      onclick: () => post(`/api/router/${encodeURIComponent(r.name)}/start`, {}), text: "Start"}));
  }
  box.append(actions);
  box.append(el("h3", {text: "Interfaces"}));
  box.append(el("table", {class: "grid"},
    el("thead", {}, el("tr", {}, ...["name", "address", "state"].map(h => el("th", {text: h})))),
    el("tbody", {}, ...r.interfaces.map(i => el("tr", {"data-iface": i.name},
      el("td", {text: i.name}), el("td", {text: `${i.address} on ${i.prefix}`}),
      el("td", {class: `st ${i.state || "unknown"}`, text: r.state === "running" ? (i.state || "?") : "–"}))))));
  box.append(el("h3", {text: "Routes (lr)"}));
  const holder = el("div", {id: "routes"});
  box.append(holder);
  if (r.state !== "running") {
    holder.append(el("p", {class: "hint", text: "not running: no table"}));
    return;
  }
  if (routesShown?.router === r.name) holder.append(routesShown.node);
  else holder.append(el("p", {class: "hint", text: "asking…"}));
  if (routesShown?.router !== r.name || routesShown.table !== r.table) loadRoutes(r);
}

async function loadRoutes(r) {
  const key = `${r.name}/${r.table}`;
  if (routesLoading === key) return;
  routesLoading = key;
  let node;
  try {
    const res = await fetch(`/api/router/${encodeURIComponent(r.name)}/routes`, {cache: "no-store"});
    const data = await res.json();
    if (!res.ok) node = el("p", {class: "hint", text: data.error || res.statusText});
    else node = el("table", {class: "grid routes"},
      el("thead", {}, el("tr", {}, ...["T", "prefix", "next hop", "cost"].map(h => el("th", {text: h})))),
      el("tbody", {}, ...data.routes.map(x => el("tr", {"data-type": x.type},
        el("td", {text: x.type}), el("td", {text: x.prefix}), el("td", {text: x.via}),
        el("td", {class: "num", text: String(x.cost)})))));
  } catch (e) {
    node = el("p", {class: "hint", text: `could not ask: ${e.message}`});
  }
  if (routesLoading === key) routesLoading = null;
  if (selected?.kind !== "router" || selected.name !== r.name) return;
  routesShown = {router: r.name, table: r.table, node};
  const holder = document.getElementById("routes");
  if (holder) holder.replaceChildren(node);
}

function linkDetails(box, l) {
  box.append(el("h2", {}, `link ${linkName(l)} `, badge(l.state)));
  box.append(el("dl", {class: "facts"},
    el("dt", {text: "prefix"}), el("dd", {text: l.prefix}),
    ...l.ends.flatMap((e, k) => [el("dt", {text: k === 0 ? "end a" : "end b"}),
      el("dd", {}, `${e.router} ${e.interface} ${e.address} `,
        el("span", {class: `st ${e.state || "unknown"}`, text: e.state || "not running"}))])));
  const next = l.state === "down" ? "up" : "down";
  box.append(el("div", {class: "actions"},
    el("button", {id: "btn-link-toggle", class: next === "down" ? "danger" : "", "data-action": next,
      disabled: pending || !!snap.busy, onclick: () => post("/api/link", {link: l.id, action: next}),
      text: next === "down" ? "Take link down" : "Bring link up"})));
  box.append(el("h3", {text: "Impairments and packet rates"}));
  if (!l.proxied) {
    box.append(el("p", {class: "hint", id: "not-proxied",
      text: "not proxied: this link runs directly between the routers, so it has no impairments and no packet counts"}));
    return;
  }
  if (l.proxy?.error) box.append(el("p", {class: "hint error", text: l.proxy.error}));
  box.append(counterTable(l));
  if (formShown?.id !== l.id) formShown = {id: l.id, node: impairForm(l)};
  box.append(formShown.node);
}

function counterTable(l) {
  const a = l.ends[0].router, b = l.ends[1].router;
  const dirs = [["a_to_b", `${a} → ${b}`], ["b_to_a", `${b} → ${a}`]];
  const rows = [
    ["settings", d => d.text || "none"],
    ["in, pkt/s", d => rate(d.rates?.in_pps)],
    ["out, pkt/s", d => rate(d.rates?.out_pps)],
    ["out", d => bits(d.rates?.out_bps)],
    ["received", d => d.counters?.received], ["sent", d => d.counters?.sent], ["lost", d => d.counters?.lost],
    ["dropped (down)", d => d.counters?.down], ["duplicated", d => d.counters?.duplicated],
    ["reordered", d => d.counters?.reordered], ["queued", d => d.counters?.queued],
    ["dropped (rate)", d => d.counters?.rate_dropped],
  ];
  return el("table", {class: "grid counters", id: "proxy-counters"},
    el("thead", {}, el("tr", {}, el("th", {text: ""}), ...dirs.map(([, n]) => el("th", {text: n})))),
    el("tbody", {}, ...rows.map(([name, f]) => el("tr", {}, el("td", {text: name}),
      ...dirs.map(([k]) => el("td", {class: "num", text: String(f(l.proxy[k] || {}) ?? "–")}))))));
}

function impairForm(l) {
  const a = l.ends[0].router, b = l.ends[1].router;
  const field = (name, label, placeholder) => el("label", {}, label,
    el("input", {name, placeholder, size: 8, autocomplete: "off"}));
  const form = el("form", {class: "impair"},
    el("label", {}, "direction ", el("select", {name: "dir"},
      el("option", {value: "both", text: "both ways"}), el("option", {value: "a>b", text: `${a} → ${b}`}),
      el("option", {value: "b>a", text: `${b} → ${a}`}))),
    field("loss", "loss", "5%"), field("delay", "delay", "20ms"), field("jitter", "jitter", "5ms"),
    field("duplicate", "duplicate", "1%"), field("reorder", "reorder", "2%"), field("rate", "rate", "1mbit"),
    el("label", {}, el("input", {type: "checkbox", name: "down"}), " down (this direction only)"),
    el("div", {class: "actions"},
      el("button", {type: "submit", text: "Apply"}),
      el("button", {type: "button", class: "quiet", text: "Clear",
        onclick: () => post("/api/link", {link: l.id, action: "clear", dir: form.elements.dir.value})})));
  form.addEventListener("submit", ev => {
    ev.preventDefault();
    const settings = {};
    for (const k of ["loss", "delay", "jitter", "duplicate", "reorder", "rate"]) {
      const v = form.elements[k].value.trim();
      if (v) settings[k] = v;
    }
    if (form.elements.down.checked) settings.down = true;
    if (!Object.keys(settings).length) { showBanner("fill in at least one setting", "error"); return; }
    post("/api/link", {link: l.id, action: "set", dir: form.elements.dir.value, settings}).then(done => {
      if (done) form.reset();
    });
  });
  return form;
}

document.addEventListener("DOMContentLoaded", () => {
  refresh().then(listen);
  document.addEventListener("keydown", ev => { if (ev.key === "Escape") select(null); });
});
