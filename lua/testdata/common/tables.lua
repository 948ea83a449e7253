-- table library and table behaviour
local t = {5, 3, 8, 1, 9, 2}
table.sort(t)
print(table.concat(t, ","))
table.sort(t, function(a, b) return a > b end)
print(table.concat(t, ","))
local words = {"pear", "apple", "fig", "banana"}
table.sort(words)
print(table.concat(words, " "))
table.sort(words, function(a, b) return #a < #b end)
print(#words, words[1])
local q = {}
table.insert(q, "a")
table.insert(q, "c")
table.insert(q, 2, "b")
table.insert(q, 1, "z")
print(table.concat(q, ""), #q)
print(table.remove(q), table.remove(q, 1), table.concat(q, ""))
print(table.remove({}), #q)
print(table.concat({1, 2, 3}, ", ", 2, 3), table.concat({}, "x"), table.concat({1, 2}, ", ", 3, 2))
print(table.maxn({1, 2, [10] = 3}), table.getn({1, 2, 3}))
print(select("#", unpack({1, 2, 3})), unpack({1, 2, 3}, 2))
print((pcall(table.concat, {1, {}, 3})))
local keys = {}
for k in pairs({x = 1, y = 2, z = 3, 10, 20}) do keys[#keys + 1] = tostring(k) end
table.sort(keys)
print(table.concat(keys, " "))
for i, v in ipairs({"a", "b", "c"}) do io.write(i, "=", v, " ") end
print()
local big = {}
for i = 1, 1000 do big[i] = (i * 7919) % 1000 end
table.sort(big)
local ok = true
for i = 2, #big do if big[i - 1] > big[i] then ok = false end end
print("sorted 1000:", ok, big[1], big[1000])
local mt = setmetatable({}, {__index = function(t, k) return k * 2 end})
print(mt[21], rawget(mt, 21))
local counter = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v * 10) end})
counter.a = 4
print(counter.a)
local vec = setmetatable({x = 1}, {__add = function(a, b) return a.x + b.x end, __tostring = function() return "vec" end})
print(vec + vec, tostring(vec))
print(#{1, 2, 3, nil}, next({}))
