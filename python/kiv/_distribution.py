"""The name the package is installed under (``pip install NAME``); the one place that says it."""

DISTRIBUTION = "kiv-weather"
