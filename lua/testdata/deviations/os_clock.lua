-- os.clock counts the time since the program started, not the processor
-- time: it moves on while a child runs or the script waits.
local c = os.clock()
os.execute("sleep 0.3")
print(os.clock() - c >= 0.25)

-- lua5.1 gives:
--   false
