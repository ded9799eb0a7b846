// Anchors a target that only exists to build a precompiled header for others to reuse.
