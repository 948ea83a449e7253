-- A decimal escape above 255 is taken modulo 256.
print(("\300"):byte(), ("\65\066"))

-- lua5.1 gives:
--   lua5.1: escapes.lua:2: escape sequence too large near '"'
