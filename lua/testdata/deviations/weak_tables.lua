-- __mode is not honoured: weak keys and values are kept like strong ones.
local keys = setmetatable({}, {__mode = "k"})
local values = setmetatable({}, {__mode = "v"})
keys[{}] = 1
values[1] = {}
collectgarbage()
collectgarbage()
local n = 0
for _ in pairs(keys) do n = n + 1 end
print(n, values[1] ~= nil)

-- lua5.1 gives:
--   0	false
