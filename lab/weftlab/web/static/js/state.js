// The page's one state object. Everything that changes while the page is open lives here and is
// handed to the functions that need it; no module keeps state of its own.

export function createState() {
  return {
    snap: null,            // the last snapshot from the server
    selected: null,        // {kind: "router", name} or {kind: "link", id}
    pending: false,        // an action is on its way
    routes: {shown: null, loading: null},  // shown: {router, table, node}; loading: "ROUTER/TABLE"
    details: {key: null},  // what the side panel was last built from
    form: null,            // {id, node}: the impairment form of the selected link, kept while selected
    ticker: null,          // the timer of the "settling… N s" count
    expTicker: null,       // the timer of the experiment's "t = N s"
    picture: {
      parts: {links: new Map(), routers: new Map(), lans: new Map(), labels: new Map()},
      view: null,          // {x, y, w, h}: the part of the picture on screen
      moved: false,        // the user zoomed or moved it
      bounds: null,        // {x, y, w, h}: everything drawn, labels included
      labelSizes: "",      // the label sizes the last placement was made for
      drag: null,
      quietUntil: 0,
    },
    conn: {
      source: null,        // the EventSource while the stream is open or opening
      retryTimer: null,
      delay: 1000,         // the next reconnection's wait (ms), doubled up to MAX_RETRY
      pollTimer: null,     // polling /api/lab while the stream is lost
      watchdog: null,
      heard: 0,            // Date.now() of the stream's last word
    },
  };
}
