"""Quick-look pictures of one plane: one screen pixel block per cell, a colour bar in the unit
(a legend of the categories for a categorical field).

The plot area is placed in whole pixels so that cell (row, column) covers
exactly the pixels ``cell_box`` names; tools can then read values back by pixel.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

# Long side of the plot area the scale aims for, and the margins around it, in pixels.
TARGET = 900
LEFT, RIGHT, TOP, BOTTOM = 70, 120, 40, 50
BAR_GAP, BAR_WIDTH = 20, 18
DPI = 100
BACKGROUND = "#ffffff"
MISSING = "#c8c8c8"


@dataclass(frozen=True)
class Style:
    kind: str
    colormap: str
    logarithmic: bool = False
    transparent_zero: bool = False


TEMPERATURE = Style("temperature", "RdYlBu_r")
PRECIPITATION = Style("precipitation", "YlGnBu", logarithmic=True, transparent_zero=True)
WIND = Style("wind speed", "viridis")
CLOUD = Style("cloud cover", "kiv_cloud")
SIGNED = Style("signed", "RdBu_r")
CATEGORICAL = Style("categories", "kiv_categories")
FALLBACK = Style("other", "cividis")

_CLOUD_IDS = {"tcdc", "lcdc", "mcdc", "hcdc"}
_WIND_SPEED_IDS = {"gust", "wind10m", "wspd10m", "wind80m", "wind100m"}
_PRECIPITATION_IDS = {"prate", "apcp", "tp"}

# Fields whose codes are categories, not amounts: (code, name, colour) of each category.
CATEGORIES: dict[str, tuple[tuple[int, str, str], ...]] = {
    # GRIB2 code table 4.201, as the precipitation type is derived.
    "ptype": (
        (0, "none", "#ffffff"),
        (1, "rain", "#2ca02c"),
        (3, "freezing rain", "#d62728"),
        (5, "snow", "#1f77b4"),
        (8, "ice pellets", "#9467bd"),
    ),
}


def _is_signed(quantization: dict[str, Any] | None) -> bool:
    """A linear codebook whose range is symmetric about zero: a wind or wave component,
    a vertical velocity, a flux. Its sign is its meaning."""
    if not quantization or quantization.get("type") != "linear":
        return False
    low = float(quantization["offset"])
    high = low + float(quantization["maximumCode"]) * float(quantization["scale"])
    return low < 0 < high and abs(low + high) <= float(quantization["scale"])


def style_for(variable: dict[str, Any]) -> Style:
    """The colour map for a variable's kind, by its id first and its unit second."""
    name = str(variable.get("id", "")).lower()
    unit = str(variable.get("unit", "")).strip()
    if name in CATEGORIES:
        return CATEGORICAL
    if name in _PRECIPITATION_IDS:
        return PRECIPITATION
    if name in _CLOUD_IDS:
        return CLOUD
    if name in _WIND_SPEED_IDS:
        return WIND
    if _is_signed(variable.get("quantization")):
        return SIGNED
    from . import catalogue

    if name in catalogue.temperature_ids() or unit in {"K", "degC", "°C", "C"}:
        return TEMPERATURE
    return FALLBACK


def codebook_range(quantization: dict[str, Any]) -> tuple[float, float]:
    """The codebook's own range: the colours of a frame without a single finite value."""
    if quantization["type"] == "log1p":
        return float(quantization["trace"]), float(quantization["maximum"])
    low = float(quantization["offset"])
    return low, low + float(quantization["maximumCode"]) * float(quantization["scale"])


def value_range(
    values: np.ndarray, style: Style, quantization: dict[str, Any], vmin: float | None = None, vmax: float | None = None
) -> tuple[float, float]:
    """The colours' range: the frame's own values (a codebook spans far more than one frame
    shows), a signed field's centred on zero; ``vmin`` and ``vmax`` replace either end."""
    shown = values[np.isfinite(values)]
    if style.logarithmic:
        shown = shown[shown > 0]  # dry cells are left clear, not coloured
    low, high = (float(shown.min()), float(shown.max())) if shown.size else codebook_range(quantization)
    if style is SIGNED:
        reach = max(abs(low), abs(high))
        low, high = -reach, reach
    low = low if vmin is None else vmin
    high = high if vmax is None else vmax
    if high <= low:
        # One value everywhere: centre it in a range one step wide.
        step = float(quantization.get("scale") or 1.0) if quantization.get("type") == "linear" else abs(low) or 1.0
        low, high = (low - step / 2, low + step / 2) if vmin is None and vmax is None else (low, low + step)
    return low, high


def scale_for(width: int, height: int) -> int:
    """Screen pixels per cell along each axis."""
    return max(1, TARGET // max(width, height))


@dataclass(frozen=True)
class Layout:
    scale: int
    plot_left: int
    plot_top: int
    width: int  # whole figure, pixels
    height: int

    def cell_box(self, row: int, column: int) -> tuple[int, int, int, int]:
        """(x0, y0, x1, y1) pixels of a cell, image coordinates (y down), end exclusive."""
        x0 = self.plot_left + column * self.scale
        y0 = self.plot_top + row * self.scale
        return x0, y0, x0 + self.scale, y0 + self.scale


def layout_for(width: int, height: int) -> Layout:
    scale = scale_for(width, height)
    return Layout(scale, LEFT, TOP, LEFT + width * scale + RIGHT, TOP + height * scale + BOTTOM)


def colormap(style: Style, name: str | None = None) -> Any:
    """The style's colour map, or the one named; missing cells grey."""
    import matplotlib
    from matplotlib.colors import LinearSegmentedColormap

    base: Any
    if name is not None:
        base = matplotlib.colormaps[name]
    elif style.colormap == "kiv_cloud":
        # Clear sky dark blue, overcast white.
        base = LinearSegmentedColormap.from_list("kiv_cloud", ["#16324f", "#5b7a99", "#d9e2ea", "#ffffff"])
    else:
        base = matplotlib.colormaps[style.colormap]
    return base.with_extremes(bad=MISSING)


def normalisation(style: Style, low: float, high: float) -> Any:
    from matplotlib.colors import LogNorm, Normalize

    if style.logarithmic and low > 0:
        return LogNorm(vmin=low, vmax=high, clip=True)
    return Normalize(vmin=low, vmax=high, clip=True)


def category_colours(name: str) -> tuple[Any, Any]:
    """(colour map, norm) giving every category's code its own colour."""
    from matplotlib.colors import BoundaryNorm, ListedColormap

    categories = CATEGORIES[name]
    codes = [code for code, _, _ in categories]
    bounds = [codes[0] - 0.5] + [(a + b) / 2 for a, b in zip(codes, codes[1:])] + [codes[-1] + 0.5]
    cmap = ListedColormap([colour for _, _, colour in categories]).with_extremes(bad=MISSING)
    return cmap, BoundaryNorm(bounds, len(codes))


def render(
    values: np.ndarray,
    grid: dict[str, Any],
    variable: dict[str, Any],
    title: str,
    path: str,
    vmin: float | None = None,
    vmax: float | None = None,
    cmap_name: str | None = None,
    file_format: str = "png",
) -> Layout:
    """Writes the picture of one plane of physical values (rows north to south)."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    height, width = values.shape
    layout = layout_for(width, height)
    style = style_for(variable)
    name = str(variable.get("id", ""))
    figure = Figure(figsize=(layout.width / DPI, layout.height / DPI), dpi=DPI, facecolor=BACKGROUND)
    plot_width, plot_height = width * layout.scale, height * layout.scale
    axes = figure.add_axes(
        (
            LEFT / layout.width,
            BOTTOM / layout.height,
            plot_width / layout.width,
            plot_height / layout.height,
        )
    )
    shown = np.ma.masked_invalid(values)
    if style is CATEGORICAL:
        cmap, norm = category_colours(name)
    else:
        cmap = colormap(style, cmap_name)
        norm = normalisation(style, *value_range(values, style, variable["quantization"], vmin, vmax))
    if style.transparent_zero:
        # Dry cells let the background through; missing cells stay grey.
        shown = np.ma.masked_where(np.isfinite(values) & (values <= 0), values)
        cmap = cmap.with_extremes(bad=(0, 0, 0, 0))
        axes.set_facecolor(BACKGROUND)
        missing = np.where(np.isnan(values), 1.0, np.nan)
        axes.imshow(
            missing,
            cmap=matplotlib.colors.ListedColormap([MISSING]),
            interpolation="nearest",
            aspect="auto",
            extent=_extent(grid, width, height),
        )
    image = axes.imshow(
        shown, cmap=cmap, norm=norm, interpolation="nearest", aspect="auto", extent=_extent(grid, width, height)
    )
    axes.set_title(title, fontsize=11)
    if "firstLatitude" in grid:
        axes.set_xlabel("longitude (°E)")
        axes.set_ylabel("latitude (°N)")
    beside = (LEFT + plot_width + BAR_GAP) / layout.width
    if style is CATEGORICAL:
        handles = [Patch(facecolor=colour, edgecolor="#444444", label=label) for _, label, colour in CATEGORIES[name]]
        figure.legend(
            handles=handles,
            loc="upper left",
            bbox_to_anchor=(beside, (BOTTOM + plot_height) / layout.height),
            frameon=False,
            fontsize=8,
            handlelength=1.2,
        )
    else:
        bar = figure.add_axes((beside, BOTTOM / layout.height, BAR_WIDTH / layout.width, plot_height / layout.height))
        colorbar = figure.colorbar(image, cax=bar)
        colorbar.set_label(str(variable.get("unit") or "code"))
    figure.savefig(path, format=file_format, dpi=DPI, facecolor=BACKGROUND)
    return layout


def file_formats() -> dict[str, str]:
    """The picture formats the plotting library writes: extension -> description."""
    from matplotlib.figure import Figure

    return dict(Figure().canvas.get_supported_filetypes())


def _extent(grid: dict[str, Any], width: int, height: int) -> tuple[float, float, float, float]:
    """Cell edges in degrees (or cell indices without geolocation), for the axes' ticks."""
    if "firstLatitude" not in grid:
        return (-0.5, width - 0.5, height - 0.5, -0.5)
    lon0, dlon = float(grid["firstLongitude"]), float(grid["longitudeStep"])
    lat0, dlat = float(grid["firstLatitude"]), float(grid["latitudeStep"])
    return (lon0 - dlon / 2, lon0 + (width - 0.5) * dlon, lat0 + (height - 0.5) * dlat, lat0 - dlat / 2)
