-- The peer of bench_script_invoke's nested invocations on lua5.1: arg[1]
-- protected calls of an empty function with a context and an argument
-- table, as jov.invoke makes them; prints the microseconds of all of them.
local function noop() end
local n = tonumber(arg[1])
local t0 = os.clock()
for _ = 1, n do pcall(noop, {origin = "script"}, {}) end
print(string.format("%.3f", (os.clock() - t0) * 1e6))
