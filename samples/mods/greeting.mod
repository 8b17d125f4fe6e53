# The sample's mod: one bundle in the data's "mods" folder. It holds a script of its own and
# offers the package "greeting", which lists that script and one of the game's units.
mod greeting.mod
description text A greeting from the sample's mod, with the game's box.
resource lua scripts/mod_greeting lua greeting.lua
offer greeting
lists lua scripts/mod_greeting
lists unit units/box
