# The arm's bones, as its nodes are named; at the second LOD level only the shoulder is animated.
bone shoulder
bone elbow
bone hand
lod 3
lod 1
