// The live view of a running lab: draws the snapshots that /api/lab and /api/events give, and
// sends the actions the buttons ask for to the JSON API. The page's state is one object made
// here and handed to every part.

import {connect, refresh} from "./connection.js";
import {renderDetails, renderEvents, renderHeader, renderHistory} from "./panels.js";
import {bindZoomAndPan, drawPicture, renderPicture} from "./picture.js";
import {createState} from "./state.js";

function makeApp() {
  const state = createState();
  const app = {
    state,
    // Takes a snapshot: older ones from the same server are dropped; a new server (the view was
    // started again) or a new lab means a new picture.
    take(s) {
      const old = state.snap;
      if (old && s.server === old.server && s.lab === old.lab && s.version < old.version) return;
      const redraw = !old || s.server !== old.server || s.lab !== old.lab;
      state.snap = s;
      if (redraw) {
        state.details.key = null;
        drawPicture(app);
      }
      app.render();
      document.body.dataset.drawn = "1";
    },
    render() {
      if (!state.snap) return;
      document.body.dataset.labUp = state.snap.up ? "1" : "0";
      renderHeader(state);
      renderPicture(app);
      renderHistory(state);
      renderEvents(state);
      renderDetails(app);
    },
    select(what) {
      state.selected = what;
      state.routes.shown = null;
      state.form = null;
      app.render();
    },
  };
  return app;
}

document.addEventListener("DOMContentLoaded", () => {
  const app = makeApp();
  bindZoomAndPan(app);
  document.addEventListener("keydown", ev => { if (ev.key === "Escape") app.select(null); });
  refresh(app).then(() => connect(app));
});
