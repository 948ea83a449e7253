-- Hash keys are walked in the order they were first stored.
local t = {}
t.banana = 1; t.apple = 2; t.cherry = 3; t[10] = 4; t.date = 5
for k in pairs(t) do io.write(tostring(k), " ") end
print()

-- lua5.1 gives:
--   10 apple cherry date banana 
