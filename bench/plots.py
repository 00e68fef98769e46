"""The benchmark's figures, drawn with matplotlib (Debian's python3-matplotlib) into PNG files
without a display: rows of panels, either grouped bars with min-max error bars or lines over a
logarithmic size axis.
"""

import logging
import math
from typing import NamedTuple

# The first use on a machine builds matplotlib's font cache and says so; that is no news for the
# benchmark's reader.
logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)

import matplotlib  # noqa: E402

matplotlib.use("Agg")
from matplotlib import pyplot  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter  # noqa: E402

DPI = 100
FONT_SIZE = 10


class BarPanel(NamedTuple):
    title: str
    ylabel: str
    series: dict      # name -> [(median, min, max) per group], one bar per group and series
    log_y: bool = False


class Line(NamedTuple):
    label: str
    x: list
    y: list
    low: list | None = None     # min and max per point for error bars, or None
    high: list | None = None
    point_labels: list | None = None


class LinePanel(NamedTuple):
    title: str
    xlabel: str
    ylabel: str
    lines: list       # of Line
    log_y: bool = False
    log_x: bool = True   # False: a linear x axis with a tick at every point's x


SUPERSCRIPT = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")


def _power_of_ten(value, _pos):
    exponent = round(math.log10(value)) if value > 0 else 0
    return f"10{str(exponent).translate(SUPERSCRIPT)}" if value > 0 and math.isclose(value, 10.0 ** exponent) else ""


def _plain_log_labels(axis, powers):
    """Labels of a logarithmic axis in plain text (10³ with powers, else 1000) and none at the
    minor ticks, so that no label goes through the math text parser."""
    axis.set_major_formatter(FuncFormatter(_power_of_ten if powers else lambda v, _pos: f"{v:g}"))
    axis.set_minor_formatter(NullFormatter())


def _figure(size_px, title, panels):
    fig, axes = pyplot.subplots(1, panels, figsize=(size_px[0] / DPI, size_px[1] / DPI), dpi=DPI, squeeze=False)
    fig.suptitle(title, fontsize=FONT_SIZE + 2)
    return fig, axes[0]


def _save(fig, path):
    fig.savefig(path, dpi=DPI)
    pyplot.close(fig)


def bar_panels(path, title, groups, panels, size_px=(1500, 520)):
    """One panel per BarPanel side by side: for each group (x axis) a bar per series at its median
    with a min-max error bar; the series' names in one legend below the panels."""
    with pyplot.rc_context({"font.size": FONT_SIZE}):
        fig, axes = _figure(size_px, title, len(panels))
        width = 0.8 / max(1, len(panels[0].series))
        handles = []
        for ax, panel in zip(axes, panels):
            handles = []
            for k, (name, values) in enumerate(panel.series.items()):
                x = [g + (k - (len(panel.series) - 1) / 2) * width for g in range(len(groups))]
                med = [v[0] for v in values]
                err = [[v[0] - v[1] for v in values], [v[2] - v[0] for v in values]]
                handles.append(ax.bar(x, med, width, yerr=err, capsize=3, label=name, alpha=0.75,
                                      edgecolor="black", linewidth=0.6, error_kw={"linewidth": 1}))
            ax.set_title(panel.title, fontsize=FONT_SIZE + 1)
            ax.set_ylabel(panel.ylabel)
            ax.set_xticks(range(len(groups)), groups)
            ax.tick_params(axis="x", length=0)
            ax.grid(axis="y", alpha=0.4)
            ax.set_axisbelow(True)
            if panel.log_y:
                ax.set_yscale("log")
                _plain_log_labels(ax.yaxis, powers=False)
            else:
                ax.set_ylim(bottom=0)
        fig.legend(handles=handles, loc="lower center", ncol=len(handles), frameon=False)
        fig.tight_layout(rect=(0, 0.06, 1, 1))
        _save(fig, path)


def line_panels(path, title, panels, size_px=(1500, 480), shared_legend=False):
    """One panel per LinePanel side by side, each over a logarithmic x axis (10^k ticks) or a
    linear one; a legend in each panel, or with shared_legend (every panel has the same lines) one
    below them all."""
    with pyplot.rc_context({"font.size": FONT_SIZE}):
        fig, axes = _figure(size_px, title, len(panels))
        for ax, panel in zip(axes, panels):
            for line in panel.lines:
                if line.low is not None:
                    err = [[y - lo for y, lo in zip(line.y, line.low)], [hi - y for y, hi in zip(line.y, line.high)]]
                    ax.errorbar(line.x, line.y, yerr=err, marker="o", linewidth=2, capsize=3, label=line.label)
                else:
                    ax.plot(line.x, line.y, marker="o", linewidth=2, label=line.label)
                for x, y, text in zip(line.x, line.y, line.point_labels or []):
                    ax.annotate(text, (x, y), textcoords="offset points", xytext=(0, 8), ha="center",
                                fontsize=FONT_SIZE - 2)
            if panel.log_x:
                ax.set_xscale("log")
                _plain_log_labels(ax.xaxis, powers=True)
            else:
                ax.set_xticks(sorted({x for line in panel.lines for x in line.x}))
            # Room at both ends for the labels of the first and the last point.
            ax.margins(x=0.12, y=0.15)
            if panel.log_y:
                ax.set_yscale("log")
                _plain_log_labels(ax.yaxis, powers=False)
            else:
                ax.set_ylim(bottom=0)
            ax.set_title(panel.title, fontsize=FONT_SIZE + 1)
            ax.set_xlabel(panel.xlabel)
            ax.set_ylabel(panel.ylabel)
            ax.grid(alpha=0.4)
            if not shared_legend:
                ax.legend(loc="best")
        if shared_legend:
            handles, labels = axes[0].get_legend_handles_labels()
            fig.legend(handles, labels, loc="lower center", ncol=len(handles), frameon=False)
            fig.tight_layout(rect=(0, 0.07, 1, 1))
        else:
            fig.tight_layout()
        _save(fig, path)
