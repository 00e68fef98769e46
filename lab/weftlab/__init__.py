"""weftlab: whole labs of Weftnet routers from one file.

One module per concern, imports pointing one way (each imports only modules of the groups above it):
- errors, paths, ports, listings (the router's li/lr/ln), linksettings (the table of link settings);
- model (the lab file), topo (generated topologies), gen and manifest (description files and
  manifest.json), lint, graph, placement (routers over the nodes of a lab spread over machines);
- runstate (state.json), procs (/proc checks, ending processes by PID), tmux, memory (will a lab
  fit), console (a router's console in its tmux window, and its client), proxyclient (a link
  proxy's control socket), slurm (a lab on the nodes of a Slurm job), running (a lab that is up),
  tidy (router windows cleared of weftlab's own commands), lifecycle (up, down), faults (link
  down/up, kill, start), status, shell (exec, connect), slurmnode (what a Slurm job's steps run on
  each node);
- check (convergence and reachability), linkcmd (link, capture), web (the live view), runcli and
  cli (the command line).
"""

__version__ = "0.1.0"
