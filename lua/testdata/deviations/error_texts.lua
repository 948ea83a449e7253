-- Messages of this engine.
print(pcall(error))
print(pcall(string.rep))
print(pcall(setmetatable, 1))
print(select(2, pcall(function() local x = nil; return x.y end)))
print(pcall(coroutine.resume, coroutine.create(function() end)))
local co = coroutine.create(function() end)
coroutine.resume(co)
print(coroutine.resume(co))

-- lua5.1 gives:
--   false	nil
--   false	bad argument #1 to '?' (string expected, got no value)
--   false	bad argument #1 to '?' (table expected, got number)
--   error_texts.lua:5: attempt to index local 'x' (a nil value)
--   true	true
--   false	cannot resume dead coroutine
