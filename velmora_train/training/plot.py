"""The learning curve: mean episode return per iteration (with the min-max
band), background bands for the curriculum levels. matplotlib with the Agg
backend (no display needed); 800 x 450 pixels."""

from __future__ import annotations

import os
from typing import Dict, List, Mapping, Optional, Sequence

WIDTH_IN, HEIGHT_IN, DPI = 8.0, 4.5, 100


def _float(value: Optional[str]) -> float:
    try:
        return float(value) if value not in (None, "") else float("nan")
    except ValueError:
        return float("nan")


def plot_learning_curve(rows: Sequence[Mapping[str, str]], path: str,
                        level_names: Optional[Sequence[str]] = None, title: str = "",
                        resumed_after: Optional[int] = None) -> str:
    """Write the curve of the metrics rows to ``path`` (a PNG); returns ``path``."""
    import matplotlib

    matplotlib.use("Agg", force=False)
    from matplotlib.figure import Figure

    iterations = [int(r["iteration"]) for r in rows]
    mean = [_float(r.get("episode_return_mean")) for r in rows]
    low = [_float(r.get("episode_return_min")) for r in rows]
    high = [_float(r.get("episode_return_max")) for r in rows]
    levels = [int(_float(r.get("curriculum_level")) if r.get("curriculum_level") not in (None, "") else 0)
              for r in rows]

    fig = Figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
    ax = fig.add_subplot()
    spans = _level_spans(iterations, levels)
    colours = ["#f2f2f2", "#dde8f3", "#f6e6d4", "#e3f0dc", "#eee0ef"]
    for level, start, end in spans:
        ax.axvspan(start - 0.5, end + 0.5, color=colours[level % len(colours)], zorder=0)
        name = level_names[level] if level_names and level < len(level_names) else f"level {level}"
        ax.text((start + end) / 2, 1.0, name, transform=ax.get_xaxis_transform(), ha="center", va="bottom",
                fontsize=8)
    if iterations:
        ax.fill_between(iterations, low, high, color="#1f77b4", alpha=0.2, linewidth=0, label="min-max", zorder=1)
        ax.plot(iterations, mean, marker="o", markersize=3, color="#1f77b4", label="mean", zorder=2)
        ax.set_xlim(iterations[0] - 0.5, iterations[-1] + 0.5)
    from matplotlib.ticker import MaxNLocator

    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("training iteration")
    ax.set_ylabel("episode return")
    if resumed_after:
        # where a resumed run took over from the run it continues
        ax.axvline(resumed_after + 0.5, color="0.3", linestyle="--", linewidth=1)
        ax.annotate(f"resumed after {resumed_after}", (resumed_after + 0.5, 1.0), xycoords=("data", "axes fraction"),
                    xytext=(3, -12), textcoords="offset points", fontsize=8, color="0.3")
    if title:
        ax.set_title(title, pad=16, fontsize=10)
    ax.legend(loc="lower right", fontsize=8)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    tmp = f"{path}.tmp.png"
    fig.savefig(tmp, dpi=DPI, format="png")
    os.replace(tmp, path)
    return path


def _level_spans(iterations: List[int], levels: List[int]) -> List[tuple]:
    """(level, first iteration, last iteration) of each run of equal levels."""
    spans: List[tuple] = []
    for it, level in zip(iterations, levels):
        if spans and spans[-1][0] == level:
            spans[-1] = (level, spans[-1][1], it)
        else:
            spans.append((level, it, it))
    return spans


def png_size(path: str) -> Dict[str, int]:
    """Width and height from a PNG's header."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path} is not a PNG file")
    return {"width": int.from_bytes(head[16:20], "big"), "height": int.from_bytes(head[20:24], "big")}
