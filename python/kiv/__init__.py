"""Weather bundles: .kiv containers and Zarr v3 stores of one-byte quantized planes."""
