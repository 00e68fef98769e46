// Talking to the view's server: the event stream of snapshots, and the JSON API.
//
// The stream is reopened by this page, not left to the browser: the browser gives up for good on
// a reply that is not a stream, and says nothing when a stream goes quiet. While the stream is
// lost the page polls /api/lab, and says so in the banner, so that it never shows an old picture
// as if it were live.

const FIRST_RETRY = 1000;   // ms; doubled after every failed try
const MAX_RETRY = 30000;

export function showBanner(text, kind, connection = false) {
  const b = document.getElementById("banner");
  b.textContent = text;
  b.className = "banner " + (kind || "");
  b.hidden = false;
  b.dataset.connection = connection ? "1" : "";
}

export function hideBanner(onlyConnection) {
  const b = document.getElementById("banner");
  if (onlyConnection && !b.dataset.connection) return;
  b.hidden = true;
  b.dataset.connection = "";
}

function timing(app) {
  const t = app.state.snap?.timing || {};
  return {poll: (t.poll || 1) * 1000, keepalive: (t.keepalive || 15) * 1000};
}

// Fetches the snapshot once; true when the server answered.
export async function refresh(app) {
  try {
    const res = await fetch("/api/lab", {cache: "no-store"});
    if (!res.ok) return false;
    app.take(await res.json());
    return true;
  } catch (e) {
    return false;
  }
}

// Opens the event stream, and keeps it open for as long as the page is.
export function connect(app) {
  const c = app.state.conn;
  clearTimeout(c.retryTimer);
  c.retryTimer = null;
  if (!window.EventSource) {
    startPolling(app);
    return;
  }
  const es = new EventSource("/api/events");
  c.source = es;
  c.heard = Date.now();
  es.addEventListener("lab", ev => {
    c.heard = Date.now();
    app.take(JSON.parse(ev.data));
  });
  es.addEventListener("alive", () => { c.heard = Date.now(); });
  es.onopen = () => {
    c.delay = FIRST_RETRY;
    c.heard = Date.now();
    stopPolling(app);
    hideBanner(true);
  };
  es.onerror = () => lost(app, es);
  if (!c.watchdog) {
    // A stream that says nothing for more than two keep-alive periods is dead, whatever the
    // browser thinks.
    c.watchdog = setInterval(() => {
      if (c.source && c.source.readyState === EventSource.OPEN && Date.now() - c.heard > 2.5 * timing(app).keepalive) {
        lost(app, c.source);
      }
    }, 2000);
  }
}

function lost(app, es) {
  const c = app.state.conn;
  if (es !== c.source) return;
  es.close();
  c.source = null;
  const wait = c.delay;
  c.delay = Math.min(c.delay * 2, MAX_RETRY);
  showBanner(`connection to the view's server lost; retrying in ${Math.round(wait / 1000)} s, polling meanwhile…`,
             "error", true);
  startPolling(app);
  c.retryTimer = setTimeout(() => connect(app), wait);
}

function startPolling(app) {
  const c = app.state.conn;
  if (c.pollTimer) return;
  const every = 2 * timing(app).poll;
  c.pollTimer = setInterval(async () => {
    const ok = await refresh(app);
    if (!ok) showBanner("the view's server does not answer (was weftlab web ended?); retrying…", "error", true);
    else if (!c.source) {
      const b = document.getElementById("banner");
      if (b.dataset.connection) b.textContent = "connection to the view's server lost; polling every " +
                                                `${Math.round(every / 1000)} s while retrying…`;
    }
  }, every);
}

function stopPolling(app) {
  const c = app.state.conn;
  clearInterval(c.pollTimer);
  c.pollTimer = null;
}

// Sends one action; true when it was done.
export async function post(app, url, body) {
  let done = false;
  app.state.pending = true;
  app.render();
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
    app.state.pending = false;
    if (!await refresh(app)) app.render();
  }
  return done;
}

export async function getJSON(url) {
  const res = await fetch(url, {cache: "no-store"});
  return {ok: res.ok, status: res.status, statusText: res.statusText, data: await res.json()};
}
