// Placeholder translation unit until the link sources land.
