-- Closures with shared upvalues and method calls through metatables.
local Account = {}
Account.__index = Account
function Account.new(balance) return setmetatable({balance = balance, ops = 0}, Account) end
function Account:deposit(v) self.balance = self.balance + v; self.ops = self.ops + 1 end
function Account:withdraw(v)
  if v > self.balance then return false end
  self.balance = self.balance - v
  self.ops = self.ops + 1
  return true
end
function Account:get() return self.balance end

local Savings = setmetatable({}, {__index = Account})
Savings.__index = Savings
function Savings.new(balance, rate)
  local s = Account.new(balance)
  s.rate = rate
  return setmetatable(s, Savings)
end
function Savings:accrue() self:deposit(self.balance * self.rate) end

local function counter()
  local n = 0
  return function(step) n = n + step; return n end, function() return n end
end

local function compose(f, g) return function(x) return f(g(x)) end end

local sum = 0
local inc, get = counter()
local twice = compose(function(x) return x * 2 end, function(x) return x + 1 end)
for i = 1, 200000 do
  local a = Account.new(i % 100)
  a:deposit(i % 7)
  if a:withdraw(3) then inc(1) end
  local s = Savings.new(100, 0.01)
  s:accrue()
  sum = sum + a:get() + s:get() + twice(i % 10)
  local add = function(x) return x + i end
  sum = sum + add(1) % 3
end
print(string.format("%.3f %d", sum, get()))
