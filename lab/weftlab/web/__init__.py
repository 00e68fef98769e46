"""The live view of a running lab in the browser: `weftlab web`.

  backend     the only door to the rest of the lab tool: polls, actions, link proxies, settings
  convergence whether tables have settled after a change; packet rates over a window
  layout      where routers and LANs are drawn
  view        the snapshot the page draws, and the actions it asks for
  server      HTTP on 127.0.0.1: the page, the JSON API, the event stream, the request guards
  shot        headless Chromium: a picture of the page
  command     the `weftlab web` command
  static/     the page: index.html, style.css and its script modules in js/ (main.js first)
"""

from .command import register

__all__ = ["register"]
