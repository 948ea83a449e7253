-- inspect (lua-inspect) prints nested tables.
package.path = "/usr/share/lua/5.1/?.lua;" .. package.path
local inspect = require("inspect")
print(inspect({1, 2, 3}))
print(inspect({a = 1, b = {c = "x", d = {true, false}}, [10] = "ten"}))
print(inspect("a string\nwith newline"))
local shared = {1}
print(inspect({shared, shared}))
print(inspect({a = {b = {c = {d = 1}}}}, {depth = 2}))
print(inspect(setmetatable({x = 1}, {__index = {}})))
