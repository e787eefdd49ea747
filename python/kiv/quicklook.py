"""Quick-look pictures of one plane: one screen pixel block per cell, a colour bar in the unit.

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
FALLBACK = Style("other", "cividis")

_TEMPERATURE_PREFIXES = ("tmp", "dpt", "aptmp", "tsoil", "thetae")
_CLOUD_IDS = {"tcdc", "lcdc", "mcdc", "hcdc"}
_WIND_SPEED_IDS = {"gust", "wind10m", "wspd10m", "wind80m", "wind100m"}
_PRECIPITATION_IDS = {"prate", "apcp", "tp"}


def style_for(variable: dict[str, Any]) -> Style:
    """The colour map for a variable's kind, by its id first and its unit second."""
    name = str(variable.get("id", "")).lower()
    unit = str(variable.get("unit", "")).strip()
    if name in _PRECIPITATION_IDS:
        return PRECIPITATION
    if name in _CLOUD_IDS:
        return CLOUD
    if name in _WIND_SPEED_IDS:
        return WIND
    if name.startswith(_TEMPERATURE_PREFIXES) or unit in {"K", "degC", "°C", "C"}:
        return TEMPERATURE
    return FALLBACK


def value_range(quantization: dict[str, Any]) -> tuple[float, float]:
    """The codebook's own range, so that a colour means the same value on every frame."""
    if quantization["type"] == "log1p":
        return float(quantization["trace"]), float(quantization["maximum"])
    low = float(quantization["offset"])
    return low, low + float(quantization["maximumCode"]) * float(quantization["scale"])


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


def colormap(style: Style) -> Any:
    import matplotlib
    from matplotlib.colors import LinearSegmentedColormap

    base: Any
    if style.colormap == "kiv_cloud":
        # Clear sky dark blue, overcast white.
        base = LinearSegmentedColormap.from_list("kiv_cloud", ["#16324f", "#5b7a99", "#d9e2ea", "#ffffff"])
    else:
        base = matplotlib.colormaps[style.colormap]
    return base.with_extremes(bad=MISSING)


# Wind codebooks reach far beyond common speeds; colours spread over this range instead.
WIND_CAP = {"m/s": 30.0, "m s-1": 30.0, "kt": 60.0, "km/h": 110.0}


def normalisation(style: Style, quantization: dict[str, Any], unit: str = "") -> Any:
    from matplotlib.colors import LogNorm, Normalize

    low, high = value_range(quantization)
    if style is WIND and unit in WIND_CAP:
        high = min(high, WIND_CAP[unit])
    if style.logarithmic and low > 0:
        return LogNorm(vmin=low, vmax=high, clip=True)
    return Normalize(vmin=low, vmax=high, clip=True)


def render(values: np.ndarray, grid: dict[str, Any], variable: dict[str, Any], title: str, path: str) -> Layout:
    """Writes the PNG of one plane of physical values (rows north to south)."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    height, width = values.shape
    layout = layout_for(width, height)
    style = style_for(variable)
    quantization = variable["quantization"]
    figure = Figure(figsize=(layout.width / DPI, layout.height / DPI), dpi=DPI, facecolor=BACKGROUND)
    plot_width, plot_height = width * layout.scale, height * layout.scale
    axes = figure.add_axes((
        LEFT / layout.width,
        BOTTOM / layout.height,
        plot_width / layout.width,
        plot_height / layout.height,
    ))
    shown = np.ma.masked_invalid(values)
    cmap = colormap(style)
    if style.transparent_zero:
        # Dry cells let the background through; missing cells stay grey.
        shown = np.ma.masked_where(np.isfinite(values) & (values <= 0), values)
        cmap = cmap.with_extremes(bad=(0, 0, 0, 0))
        axes.set_facecolor(BACKGROUND)
        missing = np.where(np.isnan(values), 1.0, np.nan)
        axes.imshow(missing, cmap=matplotlib.colors.ListedColormap([MISSING]), interpolation="nearest",
                    aspect="auto", extent=_extent(grid, width, height))
    unit = str(variable.get("unit") or "")
    image = axes.imshow(shown, cmap=cmap, norm=normalisation(style, quantization, unit), interpolation="nearest",
                        aspect="auto", extent=_extent(grid, width, height))
    axes.set_title(title, fontsize=11)
    if "firstLatitude" in grid:
        axes.set_xlabel("longitude (°E)")
        axes.set_ylabel("latitude (°N)")
    bar = figure.add_axes((
        (LEFT + plot_width + BAR_GAP) / layout.width,
        BOTTOM / layout.height,
        BAR_WIDTH / layout.width,
        plot_height / layout.height,
    ))
    colorbar = figure.colorbar(image, cax=bar, extend="max" if style is WIND and unit in WIND_CAP else "neither")
    colorbar.set_label(str(variable.get("unit") or "code"))
    figure.savefig(path, format="png", dpi=DPI, facecolor=BACKGROUND)
    return layout


def _extent(grid: dict[str, Any], width: int, height: int) -> tuple[float, float, float, float]:
    """Cell edges in degrees (or cell indices without geolocation), for the axes' ticks."""
    if "firstLatitude" not in grid:
        return (-0.5, width - 0.5, height - 0.5, -0.5)
    lon0, dlon = float(grid["firstLongitude"]), float(grid["longitudeStep"])
    lat0, dlat = float(grid["firstLatitude"]), float(grid["latitudeStep"])
    return (lon0 - dlon / 2, lon0 + (width - 0.5) * dlon, lat0 + (height - 0.5) * dlat, lat0 - dlat / 2)
