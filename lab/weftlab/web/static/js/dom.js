// Building blocks of the page: elements made from plain values, and how numbers are written.
// Every text from the lab goes into the page as text (textContent), never as markup.

const SVG = "http://www.w3.org/2000/svg";

export function el(tag, attrs, ...children) {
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

export function sv(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== null && v !== undefined) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

export function clock(epoch) {
  return new Date(epoch * 1000).toLocaleTimeString([], {hour12: false});
}

export function seconds(s) {
  return s === null || s === undefined ? "" : (s < 10 ? s.toFixed(2) : s.toFixed(1)) + " s";
}

// Packets per second: two decimals below 1, so that a routing message every few seconds shows.
export function rate(pps) {
  if (pps === null || pps === undefined) return "–";
  if (pps >= 100) return pps.toFixed(0);
  return pps >= 1 || pps === 0 ? pps.toFixed(1) : pps.toFixed(2);
}

export function bits(bps) {
  if (bps === null || bps === undefined) return "–";
  if (bps >= 1e6) return (bps / 1e6).toFixed(2) + " Mbit/s";
  if (bps >= 1e3) return (bps / 1e3).toFixed(1) + " kbit/s";
  return bps + " bit/s";
}

export function linkName(l) {
  return `${l.ends[0].router}–${l.ends[1].router}`;
}

// Whether a RIP router runs timers or rules other than the protocol's own (a static router has none).
export function variantChanged(r) {
  return !!r.variant && r.variant_text !== "default";
}

// Every timer and rule of a RIP router, in words: "update 5 s, sweep 12 s, …, withdraw on down off".
export function variantDetails(r) {
  if (!r.variant) return "";
  return Object.entries(r.variant).map(([k, v]) =>
    `${k.replaceAll("_", " ")} ${typeof v === "boolean" ? (v ? "on" : "off") : `${v} s`}`).join(", ");
}
