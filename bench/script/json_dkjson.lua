-- The JSON work of bench_script_json with dkjson on lua5.1: decode and
-- encode of the document in the file arg[1], arg[2] times each; prints the
-- microseconds of one decode and one encode.
local json = require("dkjson")
local f = assert(io.open(arg[1], "rb"))
local text = f:read("*a")
f:close()
local n = tonumber(arg[2])
local t0 = os.clock()
local doc
for _ = 1, n do doc = json.decode(text) end
local t1 = os.clock()
local out
for _ = 1, n do out = json.encode(doc) end
local t2 = os.clock()
assert(#out > 0)
print(string.format("%.3f %.3f", (t1 - t0) / n * 1e6, (t2 - t1) / n * 1e6))
