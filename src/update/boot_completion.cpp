// Placeholder until the update phases land.
