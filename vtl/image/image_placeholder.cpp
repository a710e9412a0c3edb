// Placeholder translation unit until the image sources land.
