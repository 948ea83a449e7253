-- closures, varargs, recursion and metatables
local function counter()
  local n = 0
  return function() n = n + 1; return n end
end
local c1, c2 = counter(), counter()
print(c1(), c1(), c2(), c1())
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print(fib(20))
local function va(...) return select("#", ...), ... end
print(va(), va(nil), va(1, nil, 3))
local function sum(...)
  local s = 0
  for i, v in ipairs({...}) do s = s + v end
  return s
end
print(sum(1, 2, 3, 4))
local fns = {}
for i = 1, 3 do fns[i] = function() return i end end
print(fns[1](), fns[2](), fns[3]())
local Account = {}
Account.__index = Account
function Account.new(b) return setmetatable({balance = b}, Account) end
function Account:deposit(v) self.balance = self.balance + v end
local a = Account.new(100)
a:deposit(50)
print(a.balance)
local Stack = setmetatable({}, {__call = function(self, x) return "called " .. x end})
print(Stack(5))
local cmp = setmetatable({v = 1}, {__lt = function(a, b) return a.v < b.v end, __le = function(a, b) return a.v <= b.v end, __eq = function() return true end})
local cmp2 = setmetatable({v = 2}, getmetatable(cmp))
print(cmp < cmp2, cmp <= cmp2, cmp == cmp2)
local cat = setmetatable({}, {__concat = function(a, b) return "cat" end})
print(cat .. "x", "x" .. cat)
local len = setmetatable({}, {__len = function() return 42 end})
print(#"abc")
local s = "x"
for i = 1, 5 do s = s .. i end
print(s)
local t = {}
t[1.0] = "one"
print(t[1], 10 == 10.0, "10" == 10)
print(("%d"):format(3), #{n = 1})
local deep = 0
local function recurse(n) if n == 0 then return 0 end return 1 + recurse(n - 1) end
print(recurse(150))
print(string.format("%.14g", 0.1 + 0.2), 7 / 2, math.floor(7 / 2))
