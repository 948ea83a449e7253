-- base functions
print(type(nil), type(true), type(1), type("s"), type({}), type(print))
print(tonumber("10"), tonumber("0x10"), tonumber("  5  "), tonumber("z", 36), tonumber("ff", 16))
print(tonumber("abc"), tonumber("10", 2), tonumber("777", 8))
print(tostring(nil), tostring(true), tostring(12), tostring("x"))
print(select("#"), select("#", nil, nil), select(2, "a", "b", "c"), select(-1, "a", "b"))
print(rawequal("a", "a"), rawequal({}, {}), rawlen == nil)
local t = {}
rawset(t, "k", "v")
print(rawget(t, "k"), next(t))
print(pcall(error, "msg", 0))
print(select("#", pcall(error, nil)))
print(pcall(function() return 1, 2, 3 end))
print(xpcall(function() error("bad", 0) end, function(m) return "handled: " .. m end))
print(assert(1, 2, 3))
print((pcall(assert, false, "assertion msg")))
print((pcall(assert, nil)))
local mt = {__metatable = "locked"}
local p = setmetatable({}, mt)
print(getmetatable(p), (pcall(setmetatable, p, {})))
print(getmetatable("abc").__index == string)
local env = {print = print}
local function g() return x end
setfenv(g, {x = 42})
print(g())
print(unpack({1, 2, 3}))
print(select("#", unpack({}, 1, 3)))
local n = 0
for k, v in pairs({a = 1, b = 2, c = 3}) do n = n + v end
print(n)
print(#arg >= 0, type(arg[0]))
local s = 0
for i = 10, 1, -2 do s = s + i end
print(s)
do
  local a, b = 1
  print(a, b)
end
print(string.format("%.14g", 1 / 3), 1e5, 2 ^ 40, -0.0 == 0.0)
print(math.max(3, 7) == 7 and "yes" or "no", nil or "default", false and 1)
local f = loadstring("return 1 + 1")
print(f and f())
print(loadstring("syntax error here") == nil)
-- A call in parentheses gives one value, also as what a function returns.
local function first(n, ...) return (select(1, ...)) end
local function biggest(n) return (math.max(n, 1)) end
local function formatted(...) return (string.format("%d", ...)) end
print(first(1, 2, 3))
print(biggest(5))
print(formatted(7, 8))
print(select("#", first(1, 2, 3)), select("#", biggest(5)))
