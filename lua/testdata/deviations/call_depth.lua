-- The call stack holds 256 frames by default.
local depth = 0
local function r() depth = depth + 1; r() end
print(pcall(r))
print(depth)

-- lua5.1 gives:
--   false	call_depth.lua:3: stack overflow
--   16380
