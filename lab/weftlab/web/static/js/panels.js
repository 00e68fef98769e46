// Everything beside the picture: the header's chips and settling time, the line about an experiment
// running on the lab, the side panel with the selected router or link, the history of convergence
// and the events.

import {bits, clock, el, linkName, rate, seconds, variantChanged, variantDetails} from "./dom.js";
import {getJSON, post, showBanner} from "./connection.js";

const HINT = "Select a router or a link in the picture. The wheel zooms, a drag moves, a double click shows it all.";

export function renderHeader(state) {
  const snap = state.snap;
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
  renderSettle(state);
  renderExperiment(state);
}

// "experiment NAME, variant V: t = 12.3 s of 20 s", counting between snapshots while it runs.
function renderExperiment(state) {
  const box = document.getElementById("experiment");
  const x = state.snap.experiment;
  clearInterval(state.expTicker);
  state.expTicker = null;
  box.hidden = !x;
  if (!x) return;
  box.dataset.state = x.state;
  const head = `experiment ${x.name}, variant ${x.variant}`;
  const which = [x.repeat !== null ? `repeat ${x.repeat + 1}` : "", x.seed !== null ? `seed ${x.seed}` : ""]
    .filter(Boolean).join(", ");
  const of = x.duration !== null ? ` of ${x.duration} s` : "";
  const count = x.events !== null ? x.events : x.applied;
  const faults = `${x.applied}${x.events !== null ? ` of ${x.events}` : ""} fault${count === 1 ? "" : "s"} carried out` +
                 (x.failed ? `, ${x.failed} failed` : "");
  const tail = which ? ` (${which})` : "";
  const at = t => `t = ${t.toFixed(1)} s`;
  if (x.state === "converging") {
    box.textContent = `${head}: waiting for the lab to converge${tail}`;
  } else if (x.state === "running") {
    const tick = () => {
      const t = x.t0 !== null ? Math.max(0, Date.now() / 1000 - x.t0) : (x.t || 0);
      box.textContent = `${head}: ${at(t)}${of}; ${faults}${tail}`;
    };
    tick();
    state.expTicker = setInterval(tick, 100);
  } else {
    const when = x.t !== null ? ` at ${at(x.t)}` : " before t = 0";
    const how = x.how === "done" ? `ended${when}` : x.how === "interrupted" ? `interrupted${when}`
              : `stopped${when}: ${x.error || "an error"}`;
    box.textContent = `${head}: ${how}; ${faults}${tail}`;
  }
}

function chip(id, text, good) {
  const c = document.getElementById(id);
  c.textContent = text;
  c.className = "chip " + (good ? "good" : "bad");
}

function renderSettle(state) {
  const box = document.getElementById("settle-now");
  const c = state.snap.convergence;
  box.replaceChildren();
  clearInterval(state.ticker);
  state.ticker = null;
  if (!c) return;
  box.dataset.state = c.state;
  box.append(el("span", {class: "what", text: c.what}));
  const val = el("span", {class: "val", id: "settle-value"});
  box.append(val);
  if (c.state === "settling") {
    const tick = () => { val.textContent = `settling… ${(Date.now() / 1000 - c.started_at).toFixed(1)} s`; };
    tick();
    state.ticker = setInterval(tick, 100);
  } else if (c.state === "settled") {
    val.textContent = `settled in ${seconds(c.seconds)}`;
  } else {
    val.textContent = `${c.state} after ${seconds(c.seconds)}`;
  }
}

export function renderHistory(state) {
  const body = document.querySelector("#history tbody");
  body.replaceChildren();
  for (const h of state.snap.history) {
    body.append(el("tr", {"data-state": h.state},
      el("td", {text: h.what}),
      el("td", {text: h.state === "settled" ? seconds(h.seconds) : h.state}),
      el("td", {class: "num", text: String(h.changes)})));
  }
  if (!state.snap.history.length) {
    body.append(el("tr", {}, el("td", {colspan: 3, class: "hint", text: "no change yet"})));
  }
}

export function renderEvents(state) {
  const ul = document.getElementById("events");
  ul.replaceChildren(...state.snap.events.slice(0, 30).map(e =>
    el("li", {class: [e.level, e.kind].filter(Boolean).join(" ")}, el("time", {text: clock(e.time)}), " ", e.text)));
}

// ---- the selected router or link -----------------------------------------------------------------

function routerOf(state, name) { return state.snap.routers.find(r => r.name === name); }
function linkOf(state, id) { return state.snap.links.find(l => l.id === id); }

export function renderDetails(app) {
  const {state} = app;
  const box = document.getElementById("details");
  // Keep a form the user is typing in.
  if (box.contains(document.activeElement) && document.activeElement.matches("input, select")) {
    updateCounters(state);
    return;
  }
  // Rebuilt only when what it shows changes, so that a button is never replaced under a click.
  const key = detailsKey(state);
  if (key === state.details.key) {
    updateCounters(state);
    return;
  }
  state.details.key = key;
  box.replaceChildren();
  const sel = state.selected;
  if (sel?.kind === "router" && routerOf(state, sel.name)) routerDetails(app, box, routerOf(state, sel.name));
  else if (sel?.kind === "link" && linkOf(state, sel.id) !== undefined) linkDetails(app, box, linkOf(state, sel.id));
  else box.append(el("p", {class: "hint", text: HINT}));
}

function detailsKey(state) {
  const sel = state.selected;
  let data = null;
  if (sel?.kind === "router") data = routerOf(state, sel.name);
  if (sel?.kind === "link") {
    const l = linkOf(state, sel.id);
    data = l && {...l, proxy: l.proxy && {error: l.proxy.error, a: l.proxy.a_to_b?.text, b: l.proxy.b_to_a?.text}};
  }
  return JSON.stringify([sel, data, state.pending, state.snap.busy]);
}

function updateCounters(state) {
  // While the panel stays as it is, only the counters change in it.
  if (state.selected?.kind !== "link") return;
  const l = linkOf(state, state.selected.id);
  const old = document.getElementById("proxy-counters");
  if (l && old && l.proxy) old.replaceWith(counterTable(l));
}

function badge(s) {
  return el("span", {class: `badge ${s}`, text: s});
}

function routerDetails(app, box, r) {
  const {state} = app;
  const busy = state.pending || !!state.snap.busy;
  box.append(el("h2", {}, `router ${r.name} `, badge(r.state)));
  // [term, text, attributes of its dd]
  const facts = [["routing", r.routing], ["pid", r.pid ?? "–"]];
  if (r.variant) {
    facts.push(["RIP", r.variant_text, {id: "router-variant", title: variantDetails(r),
                                        class: variantChanged(r) ? "variant changed" : "variant"}]);
  }
  if (r.state !== "running" && r.exit) facts.push(["ended", r.exit.signal ? `signal ${r.exit.signal}` : `status ${r.exit.status}`]);
  box.append(el("dl", {class: "facts"},
    ...facts.flatMap(([k, v, attrs]) => [el("dt", {text: k}), el("dd", {...attrs, text: String(v)})])));
  const url = `/api/router/${encodeURIComponent(r.name)}`;
  box.append(el("div", {class: "actions"}, r.state === "running"
    ? el("button", {id: "btn-kill", class: "danger", disabled: busy, onclick: () => post(app, `${url}/kill`, {}),
                    text: "Kill (SIGKILL)"})
    : el("button", {id: "btn-start", disabled: busy, onclick: () => post(app, `${url}/start`, {}), text: "Start"})));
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
  const shown = state.routes.shown;
  holder.append(shown?.router === r.name ? shown.node : el("p", {class: "hint", text: "asking…"}));
  if (shown?.router !== r.name || shown.table !== r.table) loadRoutes(state, r);
}

async function loadRoutes(state, r) {
  const key = `${r.name}/${r.table}`;
  if (state.routes.loading === key) return;
  state.routes.loading = key;
  let node;
  try {
    const res = await getJSON(`/api/router/${encodeURIComponent(r.name)}/routes`);
    if (!res.ok) node = el("p", {class: "hint", text: res.data.error || res.statusText});
    else node = el("table", {class: "grid routes"},
      el("thead", {}, el("tr", {}, ...["T", "prefix", "next hop", "cost"].map(h => el("th", {text: h})))),
      el("tbody", {}, ...res.data.routes.map(x => el("tr", {"data-type": x.type},
        el("td", {text: x.type}), el("td", {text: x.prefix}), el("td", {text: x.via}),
        el("td", {class: "num", text: String(x.cost)})))));
  } catch (e) {
    node = el("p", {class: "hint", text: `could not ask: ${e.message}`});
  }
  if (state.routes.loading === key) state.routes.loading = null;
  if (state.selected?.kind !== "router" || state.selected.name !== r.name) return;
  state.routes.shown = {router: r.name, table: r.table, node};
  document.getElementById("routes")?.replaceChildren(node);
}

function linkDetails(app, box, l) {
  const {state} = app;
  box.append(el("h2", {}, `link ${linkName(l)} `, badge(l.state)));
  box.append(el("dl", {class: "facts"},
    el("dt", {text: "prefix"}), el("dd", {text: l.prefix}),
    ...l.ends.flatMap((e, k) => [el("dt", {text: k === 0 ? "end a" : "end b"}),
      el("dd", {}, `${e.router} ${e.interface} ${e.address} `,
        el("span", {class: `st ${e.state || "unknown"}`, text: e.state || "not running"}))])));
  const next = l.state === "down" ? "up" : "down";
  box.append(el("div", {class: "actions"},
    el("button", {id: "btn-link-toggle", class: next === "down" ? "danger" : "", "data-action": next,
      disabled: state.pending || !!state.snap.busy, onclick: () => post(app, "/api/link", {link: l.id, action: next}),
      text: next === "down" ? "Take link down" : "Bring link up"})));
  box.append(el("h3", {text: "Impairments and packet rates"}));
  if (!l.proxied) {
    box.append(el("p", {class: "hint", id: "not-proxied",
      text: "not proxied: this link runs directly between the routers, so it has no impairments and no packet counts"}));
    return;
  }
  if (l.proxy?.error) box.append(el("p", {class: "hint error", text: l.proxy.error}));
  box.append(counterTable(l));
  if (state.form?.id !== l.id) state.form = {id: l.id, node: impairForm(app, l)};
  box.append(state.form.node);
}

function counterTable(l) {
  const a = l.ends[0].router, b = l.ends[1].router;
  const dirs = [["a_to_b", `${a} → ${b}`], ["b_to_a", `${b} → ${a}`]];
  const window = l.proxy.a_to_b?.rates?.seconds ?? l.proxy.b_to_a?.rates?.seconds;
  const over = window ? ` (${Math.round(window)} s)` : "";
  const rows = [
    ["settings", d => d.text || "none"],
    [`in, pkt/s${over}`, d => rate(d.rates?.in_pps)],
    [`out, pkt/s${over}`, d => rate(d.rates?.out_pps)],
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

// The form's fields are the settings the server says a proxied link takes.
function impairForm(app, l) {
  const a = l.ends[0].router, b = l.ends[1].router;
  const settings = app.state.snap.settings || [];
  const field = s => el("label", {title: `${s.help} (${s.min} to ${s.max} ${s.unit})`}, s.name,
    el("input", {name: s.name, placeholder: s.example, size: 8, autocomplete: "off", "data-kind": s.kind}));
  const form = el("form", {class: "impair"},
    el("label", {}, "direction ", el("select", {name: "dir"},
      el("option", {value: "both", text: "both ways"}), el("option", {value: "a>b", text: `${a} → ${b}`}),
      el("option", {value: "b>a", text: `${b} → ${a}`}))),
    ...settings.map(field),
    el("label", {}, el("input", {type: "checkbox", name: "down"}), " down (this direction only)"),
    el("div", {class: "actions"},
      el("button", {type: "submit", text: "Apply"}),
      el("button", {type: "button", class: "quiet", text: "Clear",
        onclick: () => post(app, "/api/link", {link: l.id, action: "clear", dir: form.elements.dir.value})})));
  form.addEventListener("submit", ev => {
    ev.preventDefault();
    const values = {};
    for (const s of settings) {
      const v = form.elements[s.name].value.trim();
      if (v) values[s.name] = v;
    }
    if (form.elements.down.checked) values.down = true;
    if (!Object.keys(values).length) {
      showBanner("fill in at least one setting", "error");
      return;
    }
    post(app, "/api/link", {link: l.id, action: "set", dir: form.elements.dir.value, settings: values}).then(done => {
      if (done) form.reset();
    });
  });
  return form;
}
