-- The array part grows into a gap only while it stays at least half full;
-- a store far past its end goes to the hash part and does not count.
local t = {}
t[1] = 1; t[2] = 2; t[100] = 100
print(#t)
local u = {}
u[1] = 1; u[3] = 3
print(#u)

-- lua5.1 gives:
--   2
--   1
