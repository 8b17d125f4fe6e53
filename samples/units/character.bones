# The character's bones, as its nodes are named: the root (its motion), the trunk, the arms and
# the legs; at the second LOD level only the trunk is animated.
bone root
bone pelvis
bone spine
bone neck
bone arm_l
bone forearm_l
bone arm_r
bone forearm_r
bone thigh_l
bone shin_l
bone thigh_r
bone shin_r
lod 12
lod 4
