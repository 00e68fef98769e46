"""weftlab: whole labs of Weftnet routers from one file.

One module per concern: model (the lab file and its loader), topo (generated topologies), gen
(description files and the manifest), lint (checks description files against each other), graph
(Graphviz picture), paths (where a lab's files live), runner (processes and tmux), check
(convergence and reachability), cli and runcli (the command line).
"""

__version__ = "0.1.0"
