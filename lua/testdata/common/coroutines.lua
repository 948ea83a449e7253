-- coroutines
local co = coroutine.create(function(a, b)
  print("start", a, b)
  local c = coroutine.yield(a + b)
  print("got", c)
  local d, e = coroutine.yield(c * 2)
  print("got", d, e)
  return "done"
end)
print(coroutine.status(co))
print(coroutine.resume(co, 1, 2))
print(coroutine.status(co))
print(coroutine.resume(co, 10))
print(coroutine.resume(co, "x", "y"))
print(coroutine.status(co))
print((coroutine.resume(co)))
local gen = coroutine.wrap(function()
  for i = 1, 3 do coroutine.yield(i) end
end)
print(gen(), gen(), gen())
local function range(n)
  local body = function() for i = 1, n do coroutine.yield(i) end end
  return coroutine.wrap(body)
end
local sum = 0
for i in range(100) do sum = sum + i end
print(sum)
local bad = coroutine.create(function() error("oops", 0) end)
print(coroutine.resume(bad))
print(coroutine.status(bad))
print(coroutine.running())
local inner, outer
outer = coroutine.create(function()
  inner = coroutine.create(function() return coroutine.status(outer) end)
  print(coroutine.resume(inner))
  print(coroutine.status(coroutine.running()))
end)
coroutine.resume(outer)
print((pcall(coroutine.yield)))
print(select("#", coroutine.resume(coroutine.create(function() end))))
